// Quorvane web application: qv-edit-view.js (filled in with the web application).
"use strict";
