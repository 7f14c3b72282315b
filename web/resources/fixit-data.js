// Quorvane web application: fixit-data.js (filled in with the web application).
"use strict";
