// A small web server on 127.0.0.1 at the port given as the first argument: a page that loads
// /app.js, the script itself, and 404 for anything else. It prints its address as dev servers do.
const http = require("http");
const port = Number(process.argv[2]);
const page = '<!doctype html><html><head><script src="/app.js"></script></head><body>hi</body></html>';
const server = http.createServer((request, response) => {
  if (request.url === "/") {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(page);
  } else if (request.url === "/app.js") {
    response.writeHead(200, { "Content-Type": "text/javascript" });
    response.end("console.log('app');");
  } else {
    response.writeHead(404, { "Content-Type": "text/plain" });
    response.end("not here: " + request.url);
  }
});
server.listen(port, "127.0.0.1", () => {
  console.log("  Local:   http://localhost:" + port + "/");
});
