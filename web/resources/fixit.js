// Quorvane web application: fixit.js (filled in with the web application).
"use strict";
