// Quorvane web application: qv-edit.js (filled in with the web application).
"use strict";
