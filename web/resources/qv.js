// Quorvane web application: qv.js (filled in with the web application).
"use strict";
