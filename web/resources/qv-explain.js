// Quorvane web application: qv-explain.js (filled in with the web application).
"use strict";
