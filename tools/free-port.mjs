// Prints the first port from the given one (default 21000) up to 100 further that nothing on
// this machine listens on, on either loopback address.
import { createServer } from "node:net";

const start = Number(process.argv[2] ?? 21000);

function free(port, host) {
  return new Promise((resolve) => {
    const s = createServer();
    s.once("error", (e) => resolve(e.code === "EADDRNOTAVAIL" || e.code === "EAFNOSUPPORT"));
    s.listen({ port, host, exclusive: true }, () => s.close(() => resolve(true)));
  });
}

for (let port = start; port < start + 100 && port < 65536; port++) {
  if ((await free(port, "127.0.0.1")) && (await free(port, "::1"))) {
    console.log(port);
    process.exit(0);
  }
}
process.exit(1);
