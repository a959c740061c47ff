// A plug-in configured against a StatusCake stand-in on loopback, and the
// resource calls a host makes: plan, apply, read, import, upgrade. States go
// in as JavaScript objects (encoded as MessagePack) or as the exact bytes a
// previous reply gave (a Buffer), and come back as bytes and decoded values.
'use strict';

const assert = require('node:assert/strict');
const http = require('node:http');

const { startPlugin } = require('./plugin');
const { connect, call } = require('./grpc');
const { UNKNOWN, attributeNames, objectOf, dynamic, decode, shortAll } = require('./provider_values');
const { start: startStandin } = require('../statuscake-standin/server.js');

const TYPE = 'statuscake_test';
const CREDENTIALS = { username: 'lifecycle-user', apikey: 'lifecycle-key' };
const SHIM = '{"_new_extra_shim":{}}';

// A DynamicValue from bytes (sent exactly) or from a value (encoded).
function dv(state) {
  if (Buffer.isBuffer(state)) return { msgpack: state, json: Buffer.alloc(0) };
  return dynamic(state);
}

function isUnknown(v) {
  return v !== null && typeof v === 'object' && v.type === 0 && v.data && v.data.length === 1;
}

// `v` with every unknown value replaced by UNKNOWN itself, so that decoded
// states compare equal to the values tests write.
function withUnknowns(v) {
  if (isUnknown(v)) return UNKNOWN;
  if (Array.isArray(v)) return v.map(withUnknowns);
  if (v !== null && typeof v === 'object' && !Buffer.isBuffer(v)) {
    return Object.fromEntries(Object.entries(v).map(([k, e]) => [k, withUnknowns(e)]));
  }
  return v;
}

// The decoded MessagePack of a DynamicValue; undefined when it is not set.
function stateOf(value) {
  if (!value || !value.msgpack || value.msgpack.length === 0) return undefined;
  return withUnknowns(decode(value.msgpack));
}

// One request to the stand-in's control endpoints; resolves to the JSON reply.
function control(port, method, path, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? Buffer.alloc(0) : Buffer.from(JSON.stringify(body));
    const req = http.request(
      { host: '127.0.0.1', port, method, path: `/_standin${path}`, headers: { 'Content-Length': data.length } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          try {
            resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
          } catch (e) {
            reject(e);
          }
        });
      },
    );
    req.on('error', reject);
    req.end(data);
  });
}

class ResourceSession {
  constructor({ standin, plugin, clients, schema }) {
    this.standin = standin;
    this.plugin = plugin;
    this.clients = clients;
    this.schema = schema;
    this.names = attributeNames(schema);
    this.computed = new Set(schema.block.attributes.filter((a) => a.computed).map((a) => a.name));
    this.onlyComputed = new Set(
      schema.block.attributes.filter((a) => a.computed && !a.optional && !a.required).map((a) => a.name),
    );
  }

  // An object of the resource type: `values` where given, else null.
  object(values) {
    return objectOf(this.names, values);
  }

  // The proposed new state a host makes from a configuration and the prior
  // state: configured values, and for computed attributes left null in the
  // configuration, the prior value (unknown on create).
  proposed(config, prior) {
    const out = this.object(config);
    for (const n of this.computed) {
      if (out[n] === null) out[n] = prior ? prior[n] : UNKNOWN;
    }
    return out;
  }

  async rpc(method, request, ms = this.callTimeout || 20000) {
    const { err, reply } = await call(this.clients.provider, method, request, ms);
    assert.equal(err, null, err && `${method}: ${err.message}`);
    return reply;
  }

  configure(config = { apikey: null, username: null }) {
    return this.rpc('Configure', { gantrel_version: '0.12.0', config: dynamic(config) });
  }

  plan(prior, proposed, priorPrivate = 'null') {
    return this.rpc('PlanResourceChange', {
      type_name: TYPE,
      prior_state: dv(prior),
      proposed_new_state: dv(proposed),
      config: dv(proposed),
      prior_private: Buffer.from(priorPrivate),
    });
  }

  apply(prior, planned, plannedPrivate = SHIM) {
    return this.rpc('ApplyResourceChange', {
      type_name: TYPE,
      prior_state: dv(prior),
      planned_state: dv(planned),
      config: dv(planned),
      planned_private: Buffer.from(plannedPrivate),
    });
  }

  read(current) {
    return this.rpc('ReadResource', { type_name: TYPE, current_state: dv(current) });
  }

  import(id) {
    return this.rpc('ImportResourceState', { type_name: TYPE, id });
  }

  // Plan and apply a create from `config`; asserts both succeeded and
  // returns the apply reply.
  async create(config) {
    const plan = await this.plan(null, this.proposed(config, null));
    assert.deepEqual(shortAll(plan.diagnostics), []);
    const applied = await this.apply(null, plan.planned_state.msgpack, plan.planned_private.toString());
    assert.deepEqual(shortAll(applied.diagnostics), []);
    return applied;
  }

  requests() {
    return this.standin.requests();
  }
  // The API requests received since the last call of this function.
  newRequests() {
    const all = this.standin.requests();
    const out = all.slice(this.seen || 0);
    this.seen = all.length;
    return out;
  }
  failNext(failure) {
    return control(this.standin.port, 'POST', '/fail-next', failure);
  }
  changeTest(id, members) {
    return control(this.standin.port, 'PUT', `/tests/${id}`, members);
  }
  connections() {
    return control(this.standin.port, 'GET', '/connections');
  }
}

// Starts a stand-in and a plug-in pointed at it, connects, fetches the
// schema and configures the provider from the environment. `t` ends both.
async function resourceSession(t, { env = {}, binary, configure = true, callTimeout } = {}) {
  const standin = await startStandin({ ...CREDENTIALS, port: 0 });
  t.after(() => standin.close());
  const plugin = startPlugin(
    t,
    {
      STATUSCAKE_API_URL: `http://127.0.0.1:${standin.port}/API`,
      STATUSCAKE_USERNAME: CREDENTIALS.username,
      STATUSCAKE_APIKEY: CREDENTIALS.apikey,
      ...env,
    },
    binary ? { binary } : {},
  );
  const hs = await plugin.handshake();
  const clients = connect(hs.address);
  t.after(() => clients.close());
  const { err, reply } = await call(clients.provider, 'GetSchema', {});
  assert.equal(err, null, err && err.message);
  const s = new ResourceSession({ standin, plugin, clients, schema: reply.resource_schemas[TYPE] });
  s.callTimeout = callTimeout;
  if (configure) {
    const conf = await s.configure();
    assert.deepEqual(shortAll(conf.diagnostics), []);
  }
  return s;
}

module.exports = { TYPE, CREDENTIALS, SHIM, UNKNOWN, dv, stateOf, isUnknown, control, resourceSession, ResourceSession };
