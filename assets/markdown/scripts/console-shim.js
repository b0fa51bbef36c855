var console = { log: function () {}, warn: function () {}, error: function () {}, info: function () {}, debug: function () {} };
var process = { env: {}, browser: true };
