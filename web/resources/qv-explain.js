"use strict";
var QVExplain = {};
