'use strict';
// A stand-in for a service that stalls: it accepts connections and reads
// requests but never answers. `requests` counts the connections that sent
// something; `stop()` drops every connection and closes the listener.

const net = require('node:net');

async function silentService() {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.once('data', () => { server.requests += 1; });
    s.on('close', () => sockets.delete(s));
  });
  server.requests = 0;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.stop = () => {
    for (const s of sockets) s.destroy();
    server.close();
  };
  server.waitForRequests = async (n) => {
    const end = Date.now() + 20000;
    while (server.requests < n) {
      if (Date.now() > end) throw new Error(`only ${server.requests} of ${n} requests reached the service`);
      await new Promise((r) => setTimeout(r, 10));
    }
  };
  server.openConnections = () => sockets.size;
  return server;
}

module.exports = { silentService };
