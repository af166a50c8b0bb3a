#!/usr/bin/env node
// A stand-in for the workflow engine's gateway, for tests. It loads the
// engine's own protocol definition and serves Topology, ActivateJobs (long
// poll), CompleteJob and FailJob from an in-memory job queue, recording every
// command it receives. A small HTTP control interface on another port lets a
// test enqueue jobs, read the recorded commands and per-job counts, inject
// faults, require OAuth tokens and fetch them. README.md lists the routes.
//
// Jobs move between these states; only an activated job can be completed or
// failed, a command for a job in any other state is answered NOT_FOUND:
//
//   queued --ActivateJobs--> activated --CompleteJob--> completed
//   activated --lease runs out--> queued
//   activated --FailJob, retries > 0, back-off > 0--> backingOff --back-off over--> queued
//   activated --FailJob, retries > 0, no back-off--> queued
//   activated --FailJob, retries 0--> incident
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
const MAX_TIMER_MS = 2147483647;
const RPCS = ['ActivateJobs', 'CompleteJob', 'FailJob', 'Topology'];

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
const records = new Map();   // key -> what happened to the job (see newRecord)
const queue = [];            // jobs waiting for activation, in order
const activated = new Map(); // key -> lease { job, timer }
const backingOff = new Map();// key -> { job, timer, until }: failed, waiting out their back-off
const completed = [];        // keys
const incidents = [];        // keys of jobs failed with no retries left
const commands = [];         // every command received, in order
const activations = [];      // every job handed out: { key, worker, at, timeout }
const pendingPolls = new Set(); // open long polls, oldest first
const faults = [];           // { rpc, code, message, count, delayMs, jobKey, apply }
const totals = {
  leaseExpiries: 0,
  completeNotFound: 0,       // CompleteJob answered NOT_FOUND (any reason)
  completeAfterCompleted: 0, // ... of which for a job already completed
  failNotFound: 0,
  unknownKeyCommands: 0,     // CompleteJob/FailJob for a key never enqueued
  faulted: 0,                // commands answered by an injected fault
};
const auth = { required: false, tokens: new Set(), issued: 0, expiresIn: 3600, clientId: '', clientSecret: '' };
const tokenRequests = [];    // recorded without the secret

function newRecord(job) {
  return {
    type: job.type,
    state: 'queued',
    retries: job.retries,
    activations: 0,
    activationLog: [],       // { worker, at, timeout }
    leaseExpiries: 0,
    completions: 0,
    completeNotFound: 0,
    fails: [],               // { retries, retryBackOff, at } of each FailJob that took effect
    failNotFound: 0,
    faulted: 0,
  };
}

function record(rpc, request, metadata) {
  // atMs: the same moment with sub-millisecond precision, for latency figures.
  const entry = { rpc, request, at: Date.now(), atMs: performance.timeOrigin + performance.now(), code: null };
  const authorization = metadata ? metadata.get('authorization') : [];
  entry.authorized = authorization.length > 0 && auth.tokens.has(String(authorization[0]).replace(/^Bearer /, ''));
  commands.push(entry);
  return entry;
}

function takeFault(rpc, request) {
  const i = faults.findIndex((f) => (f.rpc === rpc || f.rpc === '*')
    && (f.jobKey === undefined || f.jobKey === String(request.jobKey)));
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

function newJob(fields, key) {
  return {
    key,
    type: fields.type || 'sms',
    processInstanceKey: String(fields.processInstanceKey || '2251799813685000'),
    bpmnProcessId: fields.bpmnProcessId || 'process',
    processDefinitionVersion: fields.processDefinitionVersion || 1,
    processDefinitionKey: String(fields.processDefinitionKey || '2251799813684000'),
    elementId: fields.elementId || 'task',
    elementInstanceKey: String(fields.elementInstanceKey || '2251799813685100'),
    customHeaders: toJsonText(fields.customHeaders, '{}'),
    worker: '',
    retries: fields.retries === undefined ? 3 : fields.retries,
    deadline: '0',
    variables: toJsonText(fields.variables, '{}'),
    tenantId: fields.tenantId || '<default>',
  };
}

// Enqueues a batch: every key is checked before any job is queued, and the
// open long polls are served once the whole batch is in.
function enqueueAll(given) {
  const keys = [];
  const taken = new Set();
  for (const fields of given) {
    if (fields === null || typeof fields !== 'object') throw new Error('a job must be a JSON object');
    let key;
    if (fields.key !== undefined) {
      key = BigInt(fields.key).toString();
      if (records.has(key) || taken.has(key)) throw new Error(`job key ${key} was enqueued before`);
    } else {
      while (records.has(nextKey.toString()) || taken.has(nextKey.toString())) nextKey++;
      key = (nextKey++).toString();
    }
    taken.add(key);
    keys.push(key);
  }
  given.forEach((fields, i) => {
    const job = newJob(fields, keys[i]);
    records.set(job.key, newRecord(job));
    queue.push(job);
  });
  servePendingPolls();
  return keys;
}

// Hands a job to a worker for `timeoutMs`: the lease. A job neither
// completed nor failed in time goes back to the end of the queue.
function activate(job, worker, timeoutMs) {
  const at = Date.now();
  const rec = records.get(job.key);
  job.worker = worker;
  job.deadline = String(at + timeoutMs);
  const lease = { job, timer: null };
  lease.timer = setTimeout(() => {
    if (activated.get(job.key) !== lease) return;
    activated.delete(job.key);
    rec.state = 'queued';
    rec.leaseExpiries++;
    totals.leaseExpiries++;
    queue.push(job);
    servePendingPolls();
  }, Math.max(0, Math.min(timeoutMs, MAX_TIMER_MS)));
  lease.timer.unref();
  activated.set(job.key, lease);
  rec.state = 'activated';
  rec.activations++;
  rec.activationLog.push({ worker, at, timeout: timeoutMs });
  activations.push({ key: job.key, worker, at, timeout: timeoutMs });
}

// Takes up to `max` queued jobs of `type`, oldest first.
function takeFromQueue(type, max) {
  const jobs = [];
  for (let i = 0; i < queue.length && jobs.length < max;) {
    if (queue[i].type === type) jobs.push(queue.splice(i, 1)[0]);
    else i++;
  }
  return jobs;
}

// Deals the queued jobs to the open long polls one at a time, in turn,
// oldest poll first, so that polls open at the same time share what arrives.
function servePendingPolls() {
  if (queue.length === 0 || pendingPolls.size === 0) return;
  const open = [...pendingPolls].filter((p) => !p.finished && !p.call.cancelled);
  const dealt = open.map(() => []);
  let turn = 0;
  for (let i = 0; i < queue.length;) {
    let chosen = -1;
    for (let n = 0; n < open.length; n++) {
      const at = (turn + n) % open.length;
      if (open[at].request.type === queue[i].type && dealt[at].length < open[at].max) {
        chosen = at;
        break;
      }
    }
    if (chosen < 0) {
      if (dealt.every((d, at) => d.length >= open[at].max)) break;
      i++;
      continue;
    }
    dealt[chosen].push(queue.splice(i, 1)[0]);
    turn = chosen + 1;
  }
  open.forEach((poll, at) => { if (dealt[at].length > 0) poll.deliver(dealt[at]); });
}

function release(key) {
  const lease = activated.get(key);
  if (!lease) return null;
  clearTimeout(lease.timer);
  activated.delete(key);
  return lease.job;
}

function notFound(verb, key) {
  return {
    code: grpc.status.NOT_FOUND,
    details: `Command '${verb}' rejected with code 'NOT_FOUND': Expected to ${verb.toLowerCase()} job with key '${key}', but no such job was found`,
  };
}

// Counts a CompleteJob/FailJob for a job that is not activated.
function countNotFound(rec, field) {
  totals[field]++;
  if (!rec) {
    totals.unknownKeyCommands++;
    return;
  }
  rec[field]++;
  if (field === 'completeNotFound' && rec.state === 'completed') totals.completeAfterCompleted++;
}

// ---- gRPC service -----------------------------------------------------------

// Answers a call with an injected fault that carries a code, after its
// delay. With `apply` the command takes effect first (its answer is what
// gets lost); otherwise it changes nothing. Returns true when it answered.
function answerFault(call, entry, fault, handle, answer) {
  if (!fault || !fault.code) return false;
  entry.code = fault.code;
  entry.faulted = true;
  totals.faulted++;
  const rec = call.request.jobKey !== undefined ? records.get(String(call.request.jobKey)) : undefined;
  if (rec) rec.faulted++;
  if (fault.apply && handle) entry.applied = !handle(call.request).error;
  const err = { code: fault.code, details: fault.message || 'injected by the stand-in' };
  setTimeout(() => answer(err), fault.delayMs || 0);
  return true;
}

function refuseUnauthorized(call, entry, answer) {
  const refused = checkAuth(call);
  if (!refused) return false;
  entry.code = refused.code;
  answer(refused);
  return true;
}

// A command: an injected fault with a code answers it (see answerFault);
// a fault without a code delays it, and the command takes effect when the
// late answer is sent, whether or not the caller still waits for it.
function unary(rpc, handle) {
  return (call, callback) => {
    const entry = record(rpc, call.request, call.metadata);
    const fault = takeFault(rpc, call.request);
    if (answerFault(call, entry, fault, handle, (err) => callback(err))) return;
    if (refuseUnauthorized(call, entry, (err) => callback(err))) return;
    const answer = () => {
      const result = handle(call.request);
      entry.code = result.error ? result.error.code : 0;
      if (result.error) callback(result.error);
      else callback(null, result.response);
    };
    if (fault && fault.delayMs) {
      entry.delayed = fault.delayMs;
      setTimeout(answer, fault.delayMs);
    } else {
      answer();
    }
  };
}

// A long poll: answered at once when jobs of its type are queued, otherwise
// held open until jobs arrive (then it gets its share, see servePendingPolls)
// or its request timeout passes (then it ends with no jobs). A delay fault
// holds the call that long before it looks at the queue.
function activateJobs(call) {
  const request = call.request;
  const entry = record('ActivateJobs', request, call.metadata);
  const fault = takeFault('ActivateJobs', request);
  if (answerFault(call, entry, fault, null, (err) => call.emit('error', err))) return;
  if (refuseUnauthorized(call, entry, (err) => call.emit('error', err))) return;
  const poll = { call, request, max: request.maxJobsToActivate, finished: false, timer: null };
  const finish = (code) => {
    if (poll.finished) return;
    poll.finished = true;
    pendingPolls.delete(poll);
    clearTimeout(poll.timer);
    entry.code = code;
    if (code === 0) call.end();
  };
  poll.deliver = (jobs) => {
    for (const job of jobs) activate(job, request.worker, Number(request.timeout));
    entry.jobs = jobs.map((j) => j.key);
    call.write({ jobs: jobs.map((j) => ({ ...j })) });
    finish(0);
  };
  call.on('cancelled', () => finish(grpc.status.CANCELLED));
  const start = () => {
    if (poll.finished || call.cancelled) return;
    const jobs = takeFromQueue(request.type, poll.max);
    if (jobs.length > 0) return poll.deliver(jobs);
    const longPoll = Number(request.requestTimeout) === 0 ? DEFAULT_LONG_POLL_MS : Number(request.requestTimeout);
    if (longPoll < 0) return finish(0);
    pendingPolls.add(poll);
    poll.timer = setTimeout(() => finish(0), Math.min(longPoll, MAX_TIMER_MS));
  };
  if (fault && fault.delayMs) {
    entry.delayed = fault.delayMs;
    setTimeout(start, fault.delayMs);
  } else {
    start();
  }
}

const completeJob = unary('CompleteJob', (request) => {
  const key = String(request.jobKey);
  const job = release(key);
  const rec = records.get(key);
  if (!job) {
    countNotFound(rec, 'completeNotFound');
    return { error: notFound('COMPLETE', request.jobKey) };
  }
  rec.state = 'completed';
  rec.completions++;
  completed.push(job.key);
  return { response: {} };
});

const failJob = unary('FailJob', (request) => {
  const key = String(request.jobKey);
  const job = release(key);
  const rec = records.get(key);
  if (!job) {
    countNotFound(rec, 'failNotFound');
    return { error: notFound('FAIL', request.jobKey) };
  }
  const backOff = Math.max(0, Number(request.retryBackOff) || 0);
  rec.fails.push({ retries: request.retries, retryBackOff: backOff, at: Date.now() });
  rec.retries = request.retries;
  if (request.retries > 0) {
    // The engine offers a job with retries left again, after its back-off.
    const again = { ...job, retries: request.retries, worker: '', deadline: '0' };
    const requeue = () => {
      backingOff.delete(key);
      rec.state = 'queued';
      queue.push(again);
      servePendingPolls();
    };
    if (backOff > 0) {
      const waiting = { job: again, until: Date.now() + backOff, timer: setTimeout(requeue, Math.min(backOff, MAX_TIMER_MS)) };
      waiting.timer.unref();
      backingOff.set(key, waiting);
      rec.state = 'backingOff';
    } else {
      requeue();
    }
  } else {
    rec.state = 'incident';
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

function parseFault(body) {
  const rpc = body.rpc || '*';
  if (rpc !== '*' && !RPCS.includes(rpc)) throw new Error(`rpc must be '*' or one of ${RPCS.join(', ')}`);
  const code = body.code || 0;
  if (!Number.isInteger(code) || code < 0 || code > 16) throw new Error('code must be a gRPC status code, 0 to 16');
  const fault = { rpc, code, message: body.message, count: body.count || 1, delayMs: body.delayMs || 0 };
  if (body.jobKey !== undefined) fault.jobKey = BigInt(body.jobKey).toString();
  if (body.apply) fault.apply = true;
  return fault;
}

function stats() {
  const jobs = {};
  let fails = 0;
  for (const [key, rec] of records) {
    jobs[key] = rec;
    fails += rec.fails.length;
  }
  return {
    jobs,
    totals: {
      jobs: records.size,
      queued: queue.length,
      activated: activated.size,
      backingOff: backingOff.size,
      completed: completed.length,
      incidents: incidents.length,
      activations: activations.length,
      fails,
      ...totals,
      openActivations: pendingPolls.size,
    },
  };
}

const routes = {
  'POST /jobs': (body) => [200, { keys: enqueueAll(Array.isArray(body) ? body : [body]) }],
  'GET /commands': () => [200, commands],
  'GET /activations': () => [200, activations],
  'GET /stats': () => [200, stats()],
  'GET /state': () => [200, {
    queued: queue.length,
    activated: [...activated.keys()],
    backingOff: [...backingOff.keys()],
    completed,
    incidents,
    openActivations: pendingPolls.size,
    tokensIssued: auth.issued,
    tokenRequests,
  }],
  'GET /faults': () => [200, faults],
  'POST /faults': (body) => {
    faults.push(parseFault(body));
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
