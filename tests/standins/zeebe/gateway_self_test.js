// Checks the gateway stand-in (the gateway-standin program) the way the
// service meets it: as a child process, through gRPC clients built from the
// engine's protocol file, and through its HTTP control interface.
//
// Run: SMS_GATEWAY_STANDIN=build/tests/standins/zeebe/gateway-standin node --test tests/standins/zeebe/
// (the variable defaults to the program in the source tree's build folder).
'use strict';

const { describe, test, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const STANDIN = process.env.SMS_GATEWAY_STANDIN
  || path.join(__dirname, '..', '..', '..', 'build', 'tests', 'standins', 'zeebe', 'gateway-standin');
const PROTO = path.join(__dirname, '..', 'node_modules', '@camunda8', 'sdk', 'dist', 'proto', 'zeebe.proto');
const definition = protoLoader.loadSync(PROTO, { keepCase: true, longs: String, enums: String, defaults: true, oneofs: true });
const proto = grpc.loadPackageDefinition(definition).gateway_protocol;
const { status } = grpc;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function startGateway() {
  const child = spawn(STANDIN, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`${STANDIN} exited with ${code}`)));
  });
  const ports = JSON.parse(line);
  const clients = [];
  const gw = {
    // One client per worker, each on its own connection.
    client() {
      const c = new proto.Gateway(`127.0.0.1:${ports.grpcPort}`, grpc.credentials.createInsecure(),
        { 'grpc.use_local_subchannel_pool': 1 });
      clients.push(c);
      return c;
    },
    async control(method, route, body) {
      const res = await fetch(`http://127.0.0.1:${ports.controlPort}${route}`, {
        method, body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: res.status, body: await res.json() };
    },
    async ok(method, route, body) {
      const res = await gw.control(method, route, body);
      assert.equal(res.status, 200, JSON.stringify(res.body));
      return res.body;
    },
    enqueue: async (jobs) => (await gw.ok('POST', '/jobs', jobs)).keys,
    stats: () => gw.ok('GET', '/stats'),
    async waitFor(what, done, timeoutMs = 10000) {
      const until = Date.now() + timeoutMs;
      for (;;) {
        const value = await gw.ok('GET', what);
        if (done(value)) return value;
        if (Date.now() > until) assert.fail(`timed out waiting on ${what}: ${JSON.stringify(value).slice(0, 500)}`);
        await sleep(20);
      }
    },
    close() {
      for (const c of clients) c.close();
      child.kill('SIGTERM');
    },
  };
  return gw;
}

function activate(client, { worker = 'w', max = 32, timeout = 60000, requestTimeout = -1, type = 'sms' } = {}) {
  return new Promise((resolve, reject) => {
    const jobs = [];
    const call = client.ActivateJobs({
      type, worker, timeout: String(timeout), maxJobsToActivate: max, requestTimeout: String(requestTimeout),
    });
    call.on('data', (reply) => jobs.push(...reply.jobs));
    call.on('end', () => resolve(jobs));
    call.on('error', reject);
  });
}

function command(client, rpc, request, deadlineMs = 5000) {
  return new Promise((resolve) => {
    client[rpc](request, { deadline: Date.now() + deadlineMs }, (err) => resolve(err ? err.code : status.OK));
  });
}
const complete = (client, key, deadlineMs) => command(client, 'CompleteJob', { jobKey: key, variables: '{}' }, deadlineMs);
const fail = (client, key, retries, retryBackOff) =>
  command(client, 'FailJob', { jobKey: key, retries, errorMessage: 'x', retryBackOff: String(retryBackOff) });

describe('leases', () => {
  let gw;
  before(async () => { gw = await startGateway(); });
  after(() => gw.close());

  test('a job whose lease runs out is offered again; each activation is recorded', async () => {
    const [key] = await gw.enqueue({ type: 'sms' });
    const first = gw.client();
    const second = gw.client();
    const t0 = Date.now();
    assert.deepEqual((await activate(first, { worker: 'w1', timeout: 300 })).map((j) => j.key), [key]);
    assert.deepEqual(await activate(second, { worker: 'w2' }), [], 'a leased job is not offered twice');

    const again = await activate(second, { worker: 'w2', requestTimeout: 5000 });
    assert.deepEqual(again.map((j) => j.key), [key]);
    assert.equal(again[0].worker, 'w2');
    assert.ok(Date.now() - t0 >= 295, 'offered again only once the lease ran out');

    const rec = (await gw.stats()).jobs[key];
    assert.equal(rec.state, 'activated');
    assert.equal(rec.activations, 2);
    assert.equal(rec.leaseExpiries, 1);
    assert.deepEqual(rec.activationLog.map((a) => [a.worker, a.timeout]), [['w1', 300], ['w2', 60000]]);
    const log = await gw.ok('GET', '/activations');
    assert.deepEqual(log.map((a) => [a.key, a.worker]), [[key, 'w1'], [key, 'w2']]);
  });

  test('a job is completed once; CompleteJob for a completed or unknown key is NOT_FOUND', async () => {
    const [key] = await gw.enqueue({});
    const client = gw.client();
    await activate(client, { worker: 'w1' });
    assert.equal(await complete(client, key), status.OK);
    assert.equal(await complete(client, key), status.NOT_FOUND);
    assert.equal(await complete(client, '123'), status.NOT_FOUND);
    assert.equal(await fail(client, key, 1, 0), status.NOT_FOUND);

    const { jobs, totals } = await gw.stats();
    assert.equal(jobs[key].state, 'completed');
    assert.equal(jobs[key].completions, 1);
    assert.equal(jobs[key].completeNotFound, 1);
    assert.equal(jobs[key].failNotFound, 1);
    assert.equal(totals.completeAfterCompleted, 1);
    assert.equal(totals.completeNotFound, 2);
    assert.equal(totals.unknownKeyCommands, 1);
    assert.deepEqual((await gw.ok('GET', '/state')).completed.filter((k) => k === key), [key]);
  });

  test('the enqueue answer gives when the batch was queued, on the clock of the commands', async () => {
    const before = Date.now();
    const { keys: [key], atMs } = await gw.ok('POST', '/jobs', { type: 'timed' });
    const after = Date.now();
    assert.ok(atMs >= before - 1 && atMs <= after + 1, `${atMs} not within [${before}, ${after}]`);
    const client = gw.client();
    await activate(client, { type: 'timed', worker: 'w1' });
    assert.equal(await complete(client, key), status.OK);
    const commands = await gw.ok('GET', '/commands');
    const completion = commands.find((c) => c.rpc === 'CompleteJob' && c.request.jobKey === key);
    assert.ok(completion.atMs > atMs);
  });
});

describe('FailJob', () => {
  let gw;
  before(async () => { gw = await startGateway(); });
  after(() => gw.close());

  const cases = [
    { name: 'retries left and a back-off: offered again after the back-off', retries: 2, backOff: 400, state: 'backingOff' },
    { name: 'retries left, no back-off: queued again at once', retries: 1, backOff: 0, state: 'queued' },
    { name: 'no retries left: an incident, never offered again', retries: 0, backOff: 200, state: 'incident' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const [key] = await gw.enqueue({ type: `fail-${c.retries}` });
      const client = gw.client();
      const type = `fail-${c.retries}`;
      await activate(client, { type });
      const t0 = Date.now();
      assert.equal(await fail(client, key, c.retries, c.backOff), status.OK);
      let { jobs } = await gw.stats();
      assert.equal(jobs[key].state, c.state);
      assert.deepEqual(jobs[key].fails.map((f) => [f.retries, f.retryBackOff]), [[c.retries, c.backOff]]);

      const now = await activate(client, { type });
      if (c.state === 'queued') {
        assert.deepEqual(now.map((j) => [j.key, j.retries]), [[key, c.retries]]);
        return;
      }
      assert.deepEqual(now, [], 'not offered during the back-off');
      const later = await activate(client, { type, requestTimeout: c.backOff + 2000 });
      if (c.state === 'incident') {
        assert.deepEqual(later, []);
        assert.deepEqual((await gw.ok('GET', '/state')).incidents, [key]);
        return;
      }
      assert.deepEqual(later.map((j) => [j.key, j.retries]), [[key, c.retries]]);
      assert.ok(Date.now() - t0 >= c.backOff - 2, 'offered again only after the back-off');
      ({ jobs } = await gw.stats());
      assert.equal(jobs[key].activations, 2);
    });
  }
});

describe('faults', () => {
  let gw;
  before(async () => { gw = await startGateway(); });
  after(() => gw.close());

  const cases = [
    { name: 'NOT_FOUND: refused, the job stays activated until its lease ends', fault: { code: status.NOT_FOUND }, applied: false },
    { name: 'DEADLINE_EXCEEDED: refused, the job stays activated', fault: { code: status.DEADLINE_EXCEEDED, message: 'late' }, applied: false },
    { name: 'apply: the job is completed, the answer is the error', fault: { code: status.DEADLINE_EXCEEDED, apply: true }, applied: true },
  ];
  for (const c of cases) {
    test(`CompleteJob ${c.name}`, async () => {
      const [key, other] = await gw.enqueue([{ type: c.name }, { type: c.name }]);
      const client = gw.client();
      await activate(client, { type: c.name, timeout: 300 });
      await gw.ok('POST', '/faults', { rpc: 'CompleteJob', jobKey: key, ...c.fault });
      assert.equal(await complete(client, other), status.OK, 'a fault for one job leaves the others alone');
      assert.equal(await complete(client, key), c.fault.code);
      assert.deepEqual(await gw.ok('GET', '/faults'), [], 'the fault was used up');

      const entry = (await gw.ok('GET', '/commands')).filter((e) => e.rpc === 'CompleteJob' && e.request.jobKey === key)[0];
      assert.equal(entry.code, c.fault.code);
      assert.equal(entry.faulted, true);
      const { jobs } = await gw.stats();
      assert.equal(jobs[key].faulted, 1);
      if (c.applied) {
        assert.equal(entry.applied, true);
        assert.equal(jobs[key].state, 'completed');
        assert.equal(await complete(client, key), status.NOT_FOUND, 'the retried command finds the job completed');
        assert.equal((await gw.stats()).jobs[key].completions, 1);
        return;
      }
      assert.equal(jobs[key].state, 'activated');
      const again = await activate(client, { type: c.name, requestTimeout: 3000 });
      assert.deepEqual(again.map((j) => j.key), [key], 'offered again once the lease ran out');
      assert.equal(await complete(client, key), status.OK);
      const rec = (await gw.stats()).jobs[key];
      assert.deepEqual([rec.leaseExpiries, rec.activations, rec.completions], [1, 2, 1]);
    });
  }

  test('a delay fault answers late; the command takes effect when answered', async () => {
    const [key] = await gw.enqueue({ type: 'slow' });
    const client = gw.client();
    await activate(client, { type: 'slow' });
    await gw.ok('POST', '/faults', { rpc: 'CompleteJob', delayMs: 500 });
    assert.equal(await complete(client, key, 100), status.DEADLINE_EXCEEDED);
    assert.equal((await gw.stats()).jobs[key].state, 'activated');
    const stats = await gw.waitFor('/stats', (s) => s.jobs[key].state === 'completed');
    assert.equal(stats.jobs[key].completions, 1);
    const entry = (await gw.ok('GET', '/commands')).filter((e) => e.rpc === 'CompleteJob' && e.request.jobKey === key)[0];
    assert.deepEqual([entry.code, entry.delayed], [0, 500]);
  });

  test('a fault that could never match is refused', async () => {
    for (const body of [{ rpc: 'CompleteJobs', code: 5 }, { rpc: 'FailJob', code: 99 }, { rpc: 'FailJob', jobKey: 'x' }]) {
      const res = await gw.control('POST', '/faults', body);
      assert.equal(res.status, 400, JSON.stringify(body));
    }
    assert.deepEqual(await gw.ok('GET', '/faults'), []);
  });
});

describe('several workers', () => {
  let gw;
  beforeEach(async () => { gw = await startGateway(); });
  afterEach(() => gw.close());

  test('long polls open at once share a batch in turn', async () => {
    const workers = ['a', 'b', 'c'];
    const polls = workers.map((worker) => activate(gw.client(), { worker, type: 'shared', requestTimeout: 5000 }));
    await gw.waitFor('/state', (s) => s.openActivations === 3);
    const keys = await gw.enqueue(Array.from({ length: 6 }, () => ({ type: 'shared' })));
    const got = await Promise.all(polls);
    assert.deepEqual(got.map((jobs) => jobs.length), [2, 2, 2]);
    assert.deepEqual(got.flat().map((j) => j.key).sort(), [...keys].sort());
    got.forEach((jobs, i) => jobs.forEach((j) => assert.equal(j.worker, workers[i])));
  });

  test('600 jobs, three workers and one that lets its leases run out: each completed once', async () => {
    const kJobs = 600;
    const keys = await gw.enqueue(Array.from({ length: kJobs }, (_, i) => ({ variables: { n: i } })));
    const careless = await activate(gw.client(), { worker: 'careless', max: 50, timeout: 300 });
    assert.equal(careless.length, 50);

    let done = false;
    const handled = new Map();
    const work = async (worker) => {
      const client = gw.client();
      handled.set(worker, 0);
      while (!done) {
        const jobs = await activate(client, { worker, max: 32, requestTimeout: 300 });
        const codes = await Promise.all(jobs.map((j) => complete(client, j.key)));
        assert.deepEqual(codes.filter((code) => code !== status.OK), []);
        handled.set(worker, handled.get(worker) + jobs.length);
      }
    };
    const workers = ['w1', 'w2', 'w3'].map(work);
    await gw.waitFor('/state', (s) => s.completed.length === kJobs, 30000);
    done = true;
    await Promise.all(workers);

    const { jobs, totals } = await gw.stats();
    const leased = new Set(careless.map((j) => j.key));
    for (const key of keys) {
      assert.equal(jobs[key].completions, 1, key);
      assert.equal(jobs[key].activations, leased.has(key) ? 2 : 1, key);
    }
    assert.equal(totals.completed, kJobs);
    assert.equal(totals.leaseExpiries, 50);
    assert.deepEqual([totals.queued, totals.activated, totals.completeNotFound], [0, 0, 0]);
    assert.equal([...handled.values()].reduce((a, b) => a + b, 0), kJobs);
    for (const [worker, n] of handled) assert.ok(n > 0, `${worker} got no jobs`);
  });

  test('a job key already enqueued is refused, and nothing of its batch is queued', async () => {
    assert.equal((await gw.control('POST', '/jobs', [{ key: 77 }, { key: 77 }])).status, 400);
    assert.equal((await gw.stats()).jobs['77'], undefined);
    await gw.enqueue({ key: 77 });
    assert.equal((await gw.control('POST', '/jobs', { key: 77 })).status, 400);
  });
});
