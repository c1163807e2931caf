// The browser client's entry point.
"use strict";

document.getElementById("status").textContent = "Ready.";
