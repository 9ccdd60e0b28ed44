// Writes dist/bundle.txt from src/message.txt, reporting each step.
const fs = require("fs");
console.log("build step 1: read src/message.txt");
const message = fs.readFileSync("src/message.txt", "utf8");
console.log("build step 2: write dist/bundle.txt");
fs.mkdirSync("dist", { recursive: true });
fs.writeFileSync("dist/bundle.txt", message.toUpperCase());
console.error("build note: " + message.length + " bytes");
console.log("build step 3: done");
