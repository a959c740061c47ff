// gRPC clients of the plug-in's services, built from the project's .proto
// files, plain or with mutual TLS, as the host connects.
'use strict';

const path = require('node:path');
const tlsModule = require('node:tls');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const PROTO_DIR = path.join(__dirname, '..', '..', '..', 'proto');

let loaded;
function protos() {
  if (!loaded) {
    const def = protoLoader.loadSync(['health.proto', 'plugin.proto', 'gnplugin5.proto'], {
      includeDirs: [PROTO_DIR],
      keepCase: true,
      longs: String,
      enums: String,
      defaults: true,
      oneofs: true,
    });
    loaded = grpc.loadPackageDefinition(def);
  }
  return loaded;
}

// Channel credentials: plain without `tls`; with `tls` = { serverCertPem,
// key, cert } the server certificate is the only root and the client
// presents `cert`; `tls.version` ("TLSv1.2", "TLSv1.3") pins the protocol
// version the client offers.
function credentials(tls) {
  if (!tls) return grpc.credentials.createInsecure();
  if (tls.version) {
    const context = tlsModule.createSecureContext({
      ca: tls.serverCertPem,
      key: tls.key,
      cert: tls.cert,
      minVersion: tls.version,
      maxVersion: tls.version,
    });
    return grpc.credentials.createFromSecureContext(context);
  }
  return grpc.credentials.createSsl(
    Buffer.from(tls.serverCertPem),
    tls.key ? Buffer.from(tls.key) : null,
    tls.cert ? Buffer.from(tls.cert) : null,
  );
}

const CHANNEL_OPTIONS = {
  // The certificate names "localhost" only; the address is 127.0.0.1.
  'grpc.ssl_target_name_override': 'localhost',
  'grpc.default_authority': 'localhost',
  // Each client gets its own connection, so that tests do not share one.
  'grpc.use_local_subchannel_pool': 1,
  'grpc.max_send_message_length': -1,
};

// Clients of every service, on one channel to `address`.
function connect(address, tls) {
  const p = protos();
  const creds = credentials(tls);
  const health = new p.grpc.health.v1.Health(address, creds, CHANNEL_OPTIONS);
  const channelOverride = health.getChannel();
  const opts = { ...CHANNEL_OPTIONS, channelOverride };
  const clients = {
    health,
    broker: new p.plugin.GRPCBroker(address, creds, opts),
    controller: new p.plugin.GRPCController(address, creds, opts),
    provider: new p.gnplugin5.Provider(address, creds, opts),
    close() {
      health.close();
    },
  };
  return clients;
}

function deadline(ms = 5000) {
  return new Date(Date.now() + ms);
}

// A unary call as a promise resolving to { err, reply }.
function call(client, method, request, ms = 5000) {
  return new Promise((resolve) => {
    client[method](request, { deadline: deadline(ms) }, (err, reply) => resolve({ err, reply }));
  });
}

module.exports = { grpc, protos, connect, call, deadline };
