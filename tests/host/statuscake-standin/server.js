'use strict';
// A local stand-in for the StatusCake HTTP API, for tests and the demo.
//
// It keeps tests in memory, answers the four endpoints the API client uses,
// checks the Username and API headers, records every API request it receives,
// and can be told to fail the next API request in a chosen way. Control
// endpoints live under /_standin/ and need no credentials.
//
// As a program:  node server.js --username U --apikey K [--port 0]
//                [--exit-with-stdin] [--lifetime SECONDS]
//   prints {"port":N} as its first line on standard output.
// As a module:   const {start} = require('./server.js');
//                const s = await start({username, apikey, port});
//                s.port; s.requests(); s.tests(); await s.close();

const http = require('node:http');

const FIRST_TEST_ID = 1001;

function newState() {
  return {
    tests: new Map(),      // TestID -> {detail, form}
    nextID: FIRST_TEST_ID,
    requests: [],          // API requests, oldest first
    failNext: [],          // queued failures, next first
    accepted: 0,           // TCP connections accepted since start or reset
    open: 0,
  };
}

function sendJSON(res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, {'Content-Type': 'application/json', 'Content-Length': body.length});
  res.end(body);
}

function sendText(res, status, text, contentType, reason, extraHeaders) {
  const body = Buffer.from(text);
  const headers = {...(extraHeaders || {}), 'Content-Type': contentType || 'text/plain',
    'Content-Length': body.length};
  if (reason) res.writeHead(status, reason, headers);
  else res.writeHead(status, headers);
  res.end(body);
}

function toInt(text) {
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) ? n : 0;
}

function splitList(text) {
  return text === undefined || text === '' ? [] : text.split(',');
}

function contactGroups(text) {
  return splitList(text).map((id) => ({
    ID: toInt(id),
    Name: `Contact group ${id}`,
    Email: `group-${id}@example.invalid`,
  }));
}

function nowText() {
  return new Date().toISOString().replace('T', ' ').slice(0, 19);
}

// A new stored test in the detail shape, every member at its resting value.
function emptyDetail(id) {
  return {
    Method: 'GET', TestID: id, TestType: '', Paused: false, WebsiteName: '', URI: '',
    ContactID: 0, ContactGroups: [], Status: 'Up', Uptime: 100, CustomHeader: '',
    UserAgent: '', CheckRate: 300, Timeout: 40, LogoImage: '', Confirmation: '0',
    WebsiteHost: '', NodeLocations: [''], FindString: '', DoNotFind: false,
    LastTested: nowText(), NextLocation: '', Port: 0, Processing: false,
    ProcessingState: '', ProcessingOn: '', DownTimes: '0', Sensitive: false,
    TriggerRate: '5', UseJar: 0, PostRaw: '', FinalEndpoint: '', EnableSSLWarning: false,
    FollowRedirect: false, StatusCodes: [],
  };
}

// Applies the form keys the service knows to a stored test.
function applyForm(stored, form) {
  const d = stored.detail;
  const text = {TestType: 'TestType', WebsiteName: 'WebsiteName', WebsiteURL: 'URI',
    CustomHeader: 'CustomHeader', UserAgent: 'UserAgent', LogoImage: 'LogoImage',
    WebsiteHost: 'WebsiteHost', FindString: 'FindString', PostRaw: 'PostRaw',
    FinalEndpoint: 'FinalEndpoint'};
  const ints = {CheckRate: 'CheckRate', Timeout: 'Timeout', Port: 'Port', UseJar: 'UseJar'};
  const bools = {Paused: 'Paused', DoNotFind: 'DoNotFind', EnableSSLAlert: 'EnableSSLWarning',
    FollowRedirect: 'FollowRedirect'};
  const quoted = {Confirmation: 'Confirmation', TriggerRate: 'TriggerRate'};
  for (const [key, value] of form) {
    stored.form[key] = value;
    if (key in text) d[text[key]] = value;
    else if (key in ints) d[ints[key]] = toInt(value);
    else if (key in bools) d[bools[key]] = value === '1' || value === 'true';
    else if (key in quoted) d[quoted[key]] = String(toInt(value));
    else if (key === 'NodeLocations') d.NodeLocations = value.split(',');
    else if (key === 'StatusCodes') d.StatusCodes = splitList(value);
    else if (key === 'ContactGroup') d.ContactGroups = contactGroups(value);
  }
}

// A stored test in the shape of a list reply (the Test record's members).
function listEntry(stored) {
  const d = stored.detail;
  const f = stored.form;
  return {
    TestID: d.TestID, Paused: d.Paused, TestType: d.TestType, WebsiteName: d.WebsiteName,
    WebsiteURL: d.URI, CustomHeader: d.CustomHeader, UserAgent: d.UserAgent, Port: d.Port,
    ContactID: d.ContactID, ContactGroup: d.ContactGroups.map((g) => String(g.ID)),
    Status: d.Status, Uptime: d.Uptime, NodeLocations: d.NodeLocations, Timeout: d.Timeout,
    PingURL: f.PingURL || '', Confirmation: String(d.Confirmation), CheckRate: d.CheckRate,
    Public: toInt(f.Public), LogoImage: d.LogoImage, Branding: toInt(f.Branding),
    WebsiteHost: d.WebsiteHost, Virus: toInt(f.Virus), FindString: d.FindString,
    DoNotFind: d.DoNotFind, RealBrowser: toInt(f.RealBrowser), TriggerRate: toInt(d.TriggerRate),
    TestTags: splitList(f.TestTags), StatusCodes: (d.StatusCodes || []).join(','),
    UseJar: d.UseJar, PostRaw: d.PostRaw, FinalEndpoint: d.FinalEndpoint,
    EnableSSLAlert: d.EnableSSLWarning, FollowRedirect: d.FollowRedirect,
  };
}

function parseTestID(query) {
  const raw = query.get('TestID');
  if (raw === null || !/^-?[0-9]+$/.test(raw)) return null;
  return Number.parseInt(raw, 10);
}

// The body of a failure: the exact bytes of `bodyBase64`, or `prefix`, then
// `body` repeated `repeat` times, then `suffix`.
function failureBody(f, fallback) {
  if (f.bodyBase64 !== undefined) return Buffer.from(f.bodyBase64, 'base64');
  const body = f.body === undefined ? fallback : String(f.body);
  return Buffer.from(`${f.prefix || ''}${body.repeat(f.repeat || 1)}${f.suffix || ''}`);
}

// Starts a reply on the raw socket that declares the whole body but sends
// only its first `after` bytes (default: half), then ends the connection:
// with a reset (`reset`) or an orderly close (`truncate`).
function sendCutShort(f, req) {
  const bytes = failureBody(f, '{"Success":true,"Message":"cut short"}');
  const after = Math.min(f.after === undefined ? Math.floor(bytes.length / 2) : f.after, bytes.length);
  const status = f.status || 200;
  const head = `HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'Status'}\r\n` +
    `Content-Type: application/json\r\nContent-Length: ${bytes.length}\r\n\r\n`;
  const socket = req.socket;
  socket.write(head);
  socket.write(bytes.subarray(0, after), () => {
    if (f.kind === 'reset') socket.resetAndDestroy();
    else socket.end();
  });
}

// A stand-in for `res` whose JSON reply is amended by `f` (see handleAPI).
function amendedReply(res, f) {
  let status = 200;
  let headers = {};
  return {
    writeHead(code, h) {
      status = code;
      headers = h || {};
    },
    end(body) {
      let text = Buffer.from(body || '');
      if (f.members) text = Buffer.from(JSON.stringify({...JSON.parse(text.toString('utf8')), ...f.members}));
      for (const [from, base64] of f.replace || []) {
        const at = text.indexOf(from);
        if (at >= 0) {
          text = Buffer.concat([text.subarray(0, at), Buffer.from(base64, 'base64'),
            text.subarray(at + Buffer.byteLength(from))]);
        }
      }
      res.writeHead(status, {...headers, 'Content-Length': text.length});
      res.end(text);
    },
  };
}

// A reply that stalls: `stall` sends nothing at all; `headers` sends the
// status line and headers (declaring the whole body) and then nothing;
// `trickle` sends the headers, then the body one byte every `intervalMs`
// (default 1000) and closes the connection after it. The connection is
// closed after `holdMs` (default 600000) at the latest, or when the client
// goes.
function sendStalled(f, req) {
  const socket = req.socket;
  const bytes = failureBody(f, '{"Success":true,"Message":"stalled"}');
  const status = f.status || 200;
  const timers = [];
  const stop = () => timers.forEach((t) => clearTimeout(t));
  socket.once('close', stop);
  timers.push(setTimeout(() => socket.destroy(), f.holdMs === undefined ? 600000 : f.holdMs));
  if (f.kind === 'stall') return;
  socket.write(`HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'Status'}\r\n` +
    `Content-Type: application/json\r\nContent-Length: ${bytes.length}\r\n` +
    'Connection: close\r\n\r\n');
  if (f.kind === 'headers') return;
  let sent = 0;
  timers.push(setInterval(() => {
    if (socket.destroyed) return;
    if (sent < bytes.length) socket.write(bytes.subarray(sent, sent + 1));
    else socket.end();  // the whole body went out: the reply ends with the connection
    sent += 1;
  }, f.intervalMs === undefined ? 1000 : f.intervalMs));
}

// Sends the failure `f`.
function sendFailure(f, req, res) {
  switch (f.kind) {
    case 'close':
      req.socket.destroy();
      break;
    case 'stall':
    case 'headers':
    case 'trickle':
      sendStalled(f, req);
      break;
    case 'reset':
    case 'truncate':
      sendCutShort(f, req);
      break;
    case 'refusal': {
      const reply = {Issues: f.Issues === undefined ? null : f.Issues, Success: false,
        Message: f.Message === undefined ? '' : f.Message};
      if (f.Error !== undefined) reply.Error = f.Error;
      sendJSON(res, 200, reply);
      break;
    }
    case 'body':
      if (f.chunked) {
        // No Content-Length: the body goes out in chunked transfer encoding.
        res.writeHead(f.status || 200, {'Content-Type': f.contentType || 'text/html'});
        res.end(failureBody(f, ''));
      } else {
        sendText(res, f.status || 200, failureBody(f, ''), f.contentType || 'text/html');
      }
      break;
    case 'status':
    default:
      sendText(res, f.status || 500, failureBody(f, 'stand-in failure'), 'text/plain', f.reason,
          f.headers);
      break;
  }
}

// Serves an API request, unless the next queued failure takes it: `pass`
// lets it through (to reach a later request), `slow` answers it normally
// after `delayMs`, anything else answers with that failure.
function handleAPI(state, options, req, res, route, query, body) {
  const f = state.failNext.shift();
  if (f === undefined || f.kind === 'pass') {
    serveAPI(state, options, req, res, route, query, body);
  } else if (f.kind === 'amend') {
    // Served as usual, then the JSON reply changed: `members` merged into
    // it, then each `replace` [text, base64 bytes] pair applied to its bytes.
    serveAPI(state, options, req, amendedReply(res, f), route, query, body);
  } else if (f.kind === 'slow') {
    setTimeout(() => {
      try {
        serveAPI(state, options, req, res, route, query, body);
      } catch (e) {
        sendText(res, 500, `stand-in error: ${e.stack}`);
      }
    }, f.delayMs === undefined ? 1000 : f.delayMs);
  } else {
    sendFailure(f, req, res);
  }
}

function serveAPI(state, options, req, res, route, query, body) {
  if (req.headers.username !== options.username || req.headers.api !== options.apikey) {
    sendJSON(res, 200, {ErrNo: 0, Error: 'Authentication failed: wrong Username or API key'});
    return;
  }
  const method = req.method;
  if (route === '/Tests/Update' && method === 'PUT') {
    const form = new URLSearchParams(body.toString('utf8'));
    const idText = form.get('TestID');
    let stored;
    if (idText === null) {
      const issues = {};
      if (!form.get('WebsiteName')) issues.WebsiteName = 'is required';
      if (!form.get('WebsiteURL')) issues.WebsiteURL = 'is required';
      if (Object.keys(issues).length > 0) {
        sendJSON(res, 200, {Issues: issues, Success: false, Message: 'Required data is missing'});
        return;
      }
      const id = state.nextID++;
      stored = {detail: emptyDetail(id), form: {}};
      state.tests.set(id, stored);
    } else {
      stored = state.tests.get(toInt(idText));
      if (!stored) {
        sendJSON(res, 200, {Issues: {TestID: 'does not exist'}, Success: false,
          Message: 'No test with this TestID'});
        return;
      }
    }
    applyForm(stored, form);
    sendJSON(res, 200, {Issues: null, Success: true, Message: '', InsertID: stored.detail.TestID});
  } else if (route === '/Tests/Details' && (method === 'GET' || method === 'DELETE')) {
    const id = parseTestID(query);
    if (id === null) {
      sendJSON(res, 400, {ErrNo: 400, Error: 'TestID is missing or not a number'});
    } else if (method === 'GET') {
      const stored = state.tests.get(id);
      if (stored) sendJSON(res, 200, stored.detail);
      else sendJSON(res, 404, {ErrNo: 404, Error: 'No test with this TestID'});
    } else if (state.tests.delete(id)) {
      sendJSON(res, 200, {TestID: id, Affected: 1, Success: true, Message: 'The test has been deleted'});
    } else {
      sendJSON(res, 200, {Success: false, Error: 'No test with this TestID'});
    }
  } else if (route === '/Tests' && method === 'GET') {
    let list = [...state.tests.values()].map(listEntry);
    for (const [key, value] of query) {
      list = list.filter((t) => !(key in t) || String(t[key]) === value);
    }
    sendJSON(res, 200, list);
  } else if (['/Tests/Update', '/Tests/Details', '/Tests'].includes(route)) {
    sendJSON(res, 405, {ErrNo: 405, Error: `${method} is not allowed here`});
  } else {
    sendJSON(res, 404, {ErrNo: 404, Error: 'No such endpoint'});
  }
}

function handleControl(state, req, res, route, body) {
  const method = req.method;
  const testMatch = /^\/tests\/(-?[0-9]+)$/.exec(route);
  if (route === '/requests' && method === 'GET') {
    sendJSON(res, 200, state.requests);
  } else if (route === '/connections' && method === 'GET') {
    const api = new Set(state.requests.map((r) => r.connection));
    sendJSON(res, 200, {accepted: state.accepted, open: state.open, api: api.size});
  } else if (route === '/reset' && method === 'POST') {
    state.tests.clear();
    state.nextID = FIRST_TEST_ID;
    state.requests.length = 0;
    state.failNext.length = 0;
    state.accepted = 0;
    sendJSON(res, 200, {reset: true});
  } else if (route === '/fail-next' && method === 'GET') {
    sendJSON(res, 200, {queued: state.failNext.length});
  } else if (route === '/fail-next' && method === 'POST') {
    let f;
    try {
      f = body.length ? JSON.parse(body.toString('utf8')) : {kind: 'status', status: 500};
    } catch (e) {
      sendJSON(res, 400, {error: `fail-next wants a JSON body: ${e.message}`});
      return;
    }
    state.failNext.push(f);
    sendJSON(res, 200, {queued: state.failNext.length});
  } else if (testMatch && method === 'GET') {
    const stored = state.tests.get(Number.parseInt(testMatch[1], 10));
    if (stored) sendJSON(res, 200, stored.detail);
    else sendJSON(res, 404, {error: 'no such test'});
  } else if (testMatch && method === 'PUT') {
    const id = Number.parseInt(testMatch[1], 10);
    let change;
    try {
      change = JSON.parse(body.toString('utf8'));
    } catch (e) {
      sendJSON(res, 400, {error: `a JSON object is wanted: ${e.message}`});
      return;
    }
    let stored = state.tests.get(id);
    if (!stored) {
      stored = {detail: emptyDetail(id), form: {}};
      state.tests.set(id, stored);
    }
    Object.assign(stored.detail, change);
    sendJSON(res, 200, stored.detail);
  } else {
    sendJSON(res, 404, {error: 'no such control endpoint'});
  }
}

function record(state, req, body) {
  const q = req.url.indexOf('?');
  const rawHeaders = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    rawHeaders.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  }
  state.requests.push({
    method: req.method,
    url: req.url,
    path: q < 0 ? req.url : req.url.slice(0, q),
    query: q < 0 ? null : req.url.slice(q + 1),
    httpVersion: req.httpVersion,
    headers: req.headers,
    rawHeaders,
    body: body.toString('utf8'),
    bodyBase64: body.toString('base64'),
    connection: req.socket.standinConnection,
  });
}

// Starts a stand-in on 127.0.0.1. Resolves to {port, close(), requests(), tests()}.
function start({username, apikey, port = 0} = {}) {
  if (!username || !apikey) {
    return Promise.reject(new Error('the stand-in needs a username and an apikey'));
  }
  const options = {username, apikey};
  const state = newState();
  let connectionCount = 0;
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const q = req.url.indexOf('?');
      const path = q < 0 ? req.url : req.url.slice(0, q);
      const query = new URLSearchParams(q < 0 ? '' : req.url.slice(q + 1));
      try {
        if (path.startsWith('/_standin/')) {
          handleControl(state, req, res, path.slice('/_standin'.length), body);
        } else if (path.startsWith('/API/')) {
          record(state, req, body);
          handleAPI(state, options, req, res, path.slice('/API'.length), query, body);
        } else {
          record(state, req, body);
          sendJSON(res, 404, {ErrNo: 404, Error: 'paths begin with /API'});
        }
      } catch (e) {
        sendText(res, 500, `stand-in error: ${e.stack}`);
      }
    });
  });
  server.keepAliveTimeout = 60000;
  server.on('connection', (socket) => {
    connectionCount += 1;
    socket.standinConnection = connectionCount;
    state.accepted += 1;
    state.open += 1;
    sockets.add(socket);
    socket.on('close', () => {
      state.open -= 1;
      sockets.delete(socket);
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      resolve({
        port: server.address().port,
        requests: () => state.requests,
        tests: () => state.tests,
        close: () => new Promise((done) => {
          for (const s of sockets) s.destroy();
          server.close(() => done());
        }),
      });
    });
  });
}

function parseArgs(argv) {
  const args = {port: 0, exitWithStdin: false, lifetime: 0};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--username') args.username = next();
    else if (a === '--apikey') args.apikey = next();
    else if (a === '--port') args.port = Number.parseInt(next(), 10);
    else if (a === '--lifetime') args.lifetime = Number.parseFloat(next());
    else if (a === '--exit-with-stdin') args.exitWithStdin = true;
    else throw new Error(`unknown argument ${a}`);
  }
  return args;
}

async function main() {
  let args;
  try {
    args = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`statuscake-standin: ${e.message}\n`);
    process.exit(2);
  }
  const s = await start(args);
  process.stdout.write(JSON.stringify({port: s.port}) + '\n');
  if (args.exitWithStdin) {
    process.stdin.on('end', () => process.exit(0));
    process.stdin.on('error', () => process.exit(0));
    process.stdin.resume();
  }
  if (args.lifetime > 0) setTimeout(() => process.exit(0), args.lifetime * 1000).unref();
  const stop = () => s.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (require.main === module) {
  main().catch((e) => {
    process.stderr.write(`statuscake-standin: ${e.stack}\n`);
    process.exit(1);
  });
}

module.exports = {start};
