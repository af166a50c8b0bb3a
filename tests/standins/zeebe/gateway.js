#!/usr/bin/env node
// A stand-in for the workflow engine's gateway, for tests. It loads the
// engine's own protocol definition and serves Topology, ActivateJobs (long
// poll), CompleteJob and FailJob from an in-memory job queue, recording every
// command it receives. A small HTTP control interface on another port lets a
// test enqueue jobs, read the recorded commands, inject faults, require
// OAuth tokens and fetch them.
//
// Usage: node gateway.js [--port N] [--control-port M] [--tls-cert FILE --tls-key FILE]
// (port 0 or absent: any free port). Prints one line to stdout once both
// servers listen: {"grpcPort":N,"controlPort":M}. Exits on SIGTERM/SIGINT.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const PROTO = path.join(__dirname, '..', 'node_modules', '@camunda8', 'sdk', 'dist', 'proto', 'zeebe.proto');
const DEFAULT_LONG_POLL_MS = 10000;

function parseArgs(argv) {
  const args = { port: 0, controlPort: 0, tlsCert: '', tlsKey: '' };
  for (let i = 2; i < argv.length; i += 2) {
    if (argv[i] === '--port') args.port = Number(argv[i + 1]);
    else if (argv[i] === '--control-port') args.controlPort = Number(argv[i + 1]);
    else if (argv[i] === '--tls-cert') args.tlsCert = argv[i + 1];
    else if (argv[i] === '--tls-key') args.tlsKey = argv[i + 1];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return args;
}

// ---- state ----------------------------------------------------------------

let nextKey = 2251799813685249n;
const queue = [];            // jobs waiting for activation, in order
const activated = new Map(); // key -> { job, timer }
const completed = [];        // keys
const incidents = [];        // keys of jobs failed with no retries left
const commands = [];         // every command received, in order
const pendingPolls = new Set();
const faults = [];           // { rpc, code, message, count, delayMs }
const auth = { required: false, tokens: new Set(), issued: 0, expiresIn: 3600, clientId: '', clientSecret: '' };
const tokenRequests = [];    // recorded without the secret

function record(rpc, request, metadata) {
  const entry = { rpc, request, at: Date.now(), code: null };
  const authorization = metadata ? metadata.get('authorization') : [];
  entry.authorized = authorization.length > 0 && auth.tokens.has(String(authorization[0]).replace(/^Bearer /, ''));
  commands.push(entry);
  return entry;
}

function takeFault(rpc) {
  const i = faults.findIndex((f) => f.rpc === rpc || f.rpc === '*');
  if (i < 0) return null;
  const fault = faults[i];
  if (--fault.count <= 0) faults.splice(i, 1);
  return fault;
}

function checkAuth(call) {
  if (!auth.required) return null;
  const header = call.metadata.get('authorization');
  const token = header.length > 0 ? String(header[0]).replace(/^Bearer /, '') : '';
  if (auth.tokens.has(token)) return null;
  return { code: grpc.status.UNAUTHENTICATED, details: 'Expected bearer token' };
}

function toJsonText(value, fallback) {
  if (value === undefined) return fallback;
  return typeof value === 'string' ? value : JSON.stringify(value);
}

function enqueue(spec) {
  const key = spec.key !== undefined ? BigInt(spec.key) : nextKey++;
  const job = {
    key: key.toString(),
    type: spec.type || 'sms',
    processInstanceKey: String(spec.processInstanceKey || '2251799813685000'),
    bpmnProcessId: spec.bpmnProcessId || 'process',
    processDefinitionVersion: spec.processDefinitionVersion || 1,
    processDefinitionKey: String(spec.processDefinitionKey || '2251799813684000'),
    elementId: spec.elementId || 'task',
    elementInstanceKey: String(spec.elementInstanceKey || '2251799813685100'),
    customHeaders: toJsonText(spec.customHeaders, '{}'),
    worker: '',
    retries: spec.retries === undefined ? 3 : spec.retries,
    deadline: '0',
    variables: toJsonText(spec.variables, '{}'),
    tenantId: spec.tenantId || '<default>',
  };
  queue.push(job);
  servePendingPolls();
  return job.key;
}

function activate(job, worker, timeoutMs) {
  job.worker = worker;
  job.deadline = String(Date.now() + timeoutMs);
  // The lease: a job neither completed nor failed in time is offered again.
  const timer = setTimeout(() => {
    if (activated.get(job.key)?.job === job) {
      activated.delete(job.key);
      queue.push(job);
      servePendingPolls();
    }
  }, Math.min(timeoutMs, 2147483647));
  timer.unref();
  activated.set(job.key, { job, timer });
}

function takeJobs(request) {
  const jobs = [];
  for (let i = 0; i < queue.length && jobs.length < request.maxJobsToActivate;) {
    if (queue[i].type === request.type) {
      const [job] = queue.splice(i, 1);
      activate(job, request.worker, Number(request.timeout));
      jobs.push({ ...job });
    } else {
      i++;
    }
  }
  return jobs;
}

function servePendingPolls() {
  for (const poll of [...pendingPolls]) {
    if (queue.length === 0) return;
    poll.tryServe();
  }
}

function release(key) {
  const entry = activated.get(key);
  if (!entry) return null;
  clearTimeout(entry.timer);
  activated.delete(key);
  return entry.job;
}

function notFound(verb, key) {
  return {
    code: grpc.status.NOT_FOUND,
    details: `Command '${verb}' rejected with code 'NOT_FOUND': Expected to ${verb.toLowerCase()} job with key '${key}', but no such job was found`,
  };
}

// ---- gRPC service -----------------------------------------------------------

// Applies an injected fault or the auth check; returns true when the call was answered.
function refuse(call, entry, answer) {
  const fault = takeFault(entry.rpc);
  if (fault && fault.code) {
    entry.code = fault.code;
    const err = { code: fault.code, details: fault.message || 'injected by the stand-in' };
    setTimeout(() => answer(err), fault.delayMs || 0);
    return true;
  }
  const refused = checkAuth(call);
  if (refused) {
    entry.code = refused.code;
    answer(refused);
    return true;
  }
  if (fault && fault.delayMs) {
    entry.delayed = fault.delayMs;
  }
  return false;
}

function unary(rpc, handle) {
  return (call, callback) => {
    const entry = record(rpc, call.request, call.metadata);
    if (refuse(call, entry, (err) => callback(err))) return;
    const answer = () => {
      const result = handle(call.request);
      entry.code = result.error ? result.error.code : 0;
      if (result.error) callback(result.error);
      else callback(null, result.response);
    };
    if (entry.delayed) setTimeout(answer, entry.delayed);
    else answer();
  };
}

function activateJobs(call) {
  const request = call.request;
  const entry = record('ActivateJobs', request, call.metadata);
  if (refuse(call, entry, (err) => call.emit('error', err))) return;
  let finished = false;
  const poll = {};
  const finish = (code) => {
    if (finished) return;
    finished = true;
    pendingPolls.delete(poll);
    clearTimeout(poll.timer);
    entry.code = code;
    if (code === 0) call.end();
  };
  poll.tryServe = () => {
    if (finished) return false;
    const jobs = takeJobs(request);
    if (jobs.length === 0) return false;
    entry.jobs = jobs.map((j) => j.key);
    call.write({ jobs });
    finish(0);
    return true;
  };
  call.on('cancelled', () => finish(grpc.status.CANCELLED));
  if (poll.tryServe()) return;
  const longPoll = Number(request.requestTimeout) === 0 ? DEFAULT_LONG_POLL_MS : Number(request.requestTimeout);
  if (longPoll < 0) return finish(0);
  pendingPolls.add(poll);
  poll.timer = setTimeout(() => finish(0), longPoll);
}

const completeJob = unary('CompleteJob', (request) => {
  const job = release(request.jobKey);
  if (!job) return { error: notFound('COMPLETE', request.jobKey) };
  completed.push(job.key);
  return { response: {} };
});

const failJob = unary('FailJob', (request) => {
  const job = release(request.jobKey);
  if (!job) return { error: notFound('FAIL', request.jobKey) };
  if (request.retries > 0) {
    // The engine offers a job with retries left again, after its back-off.
    const again = { ...job, retries: request.retries, worker: '', deadline: '0' };
    const timer = setTimeout(() => { queue.push(again); servePendingPolls(); }, Number(request.retryBackOff) || 0);
    timer.unref();
  } else {
    incidents.push(job.key);
  }
  return { response: {} };
});

function topology(ports) {
  return unary('Topology', () => ({
    response: {
      brokers: [{
        nodeId: 0, host: '127.0.0.1', port: ports.grpc, version: '8.4.0',
        partitions: [{ partitionId: 1, role: 'LEADER', health: 'HEALTHY' }],
      }],
      clusterSize: 1, partitionsCount: 1, replicationFactor: 1, gatewayVersion: '8.4.0',
    },
  }));
}

// ---- control interface ------------------------------------------------------

function readBody(req) {
  return new Promise((resolve) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => resolve(body));
  });
}

function sendJson(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
}

function issueToken(form) {
  const params = new URLSearchParams(form);
  tokenRequests.push({
    grant_type: params.get('grant_type'),
    client_id: params.get('client_id'),
    audience: params.get('audience'),
    scope: params.get('scope'),
    secretMatches: params.get('client_secret') === auth.clientSecret,
  });
  if (params.get('client_id') !== auth.clientId || params.get('client_secret') !== auth.clientSecret) {
    return [401, { error: 'invalid_client' }];
  }
  const token = `token-${++auth.issued}`;
  auth.tokens.add(token);
  return [200, { access_token: token, token_type: 'Bearer', expires_in: auth.expiresIn }];
}

const routes = {
  'POST /jobs': (body) => {
    const specs = Array.isArray(body) ? body : [body];
    return [200, { keys: specs.map(enqueue) }];
  },
  'GET /commands': () => [200, commands],
  'GET /state': () => [200, {
    queued: queue.length,
    activated: [...activated.keys()],
    completed,
    incidents,
    openActivations: pendingPolls.size,
    tokensIssued: auth.issued,
    tokenRequests,
  }],
  'POST /faults': (body) => {
    faults.push({ rpc: body.rpc || '*', code: body.code || 0, message: body.message, count: body.count || 1, delayMs: body.delayMs || 0 });
    return [200, {}];
  },
  'POST /auth': (body) => {
    if (body.required !== undefined) auth.required = body.required;
    if (body.expiresIn !== undefined) auth.expiresIn = body.expiresIn;
    if (body.clientId !== undefined) auth.clientId = body.clientId;
    if (body.clientSecret !== undefined) auth.clientSecret = body.clientSecret;
    if (body.revoke) auth.tokens.clear();
    return [200, {}];
  },
};

function startControl(port) {
  const server = http.createServer(async (req, res) => {
    const text = await readBody(req);
    if (req.method === 'POST' && req.url.startsWith('/oauth/token')) {
      const [status, value] = issueToken(text);
      return sendJson(res, status, value);
    }
    const route = routes[`${req.method} ${req.url}`];
    if (!route) return sendJson(res, 404, { error: 'no such route' });
    try {
      const [status, value] = route(text ? JSON.parse(text) : {});
      sendJson(res, status, value);
    } catch (err) {
      sendJson(res, 400, { error: String(err) });
    }
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server.address().port)));
}

// ---- start ------------------------------------------------------------------

function serverCredentials(args) {
  if (!args.tlsCert) return grpc.ServerCredentials.createInsecure();
  return grpc.ServerCredentials.createSsl(null, [{
    cert_chain: fs.readFileSync(args.tlsCert),
    private_key: fs.readFileSync(args.tlsKey),
  }], false);
}

async function main() {
  const args = parseArgs(process.argv);
  const definition = protoLoader.loadSync(PROTO, { keepCase: true, longs: String, enums: String, defaults: true, oneofs: true });
  const proto = grpc.loadPackageDefinition(definition).gateway_protocol;
  const server = new grpc.Server();
  const ports = { grpc: 0 };
  server.addService(proto.Gateway.service, {
    ActivateJobs: activateJobs,
    CompleteJob: completeJob,
    FailJob: failJob,
    Topology: topology(ports),
  });
  const grpcPort = await new Promise((resolve, reject) => {
    server.bindAsync(`127.0.0.1:${args.port}`, serverCredentials(args), (err, port) => (err ? reject(err) : resolve(port)));
  });
  ports.grpc = grpcPort;
  const controlPort = await startControl(args.controlPort);
  process.stdout.write(`${JSON.stringify({ grpcPort, controlPort })}\n`);
}

process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
main().catch((err) => {
  process.stderr.write(`gateway stand-in: ${err.stack || err}\n`);
  process.exit(1);
});
