"use strict";
var QVEditView = {};
