// The stream script the Node child runs. It is kept here as text, not as a file beside the
// program, so the program always runs the script it was built with.
#include "app/probe/node_diagnostic.hpp"

#include "api/question_probe.hpp"

namespace kovra::app {

namespace {

constexpr std::string_view kEndpointMark = "@DEFAULT_ENDPOINT@";
constexpr std::string_view kFixedMark = "@FIXED_ENDPOINT@";

constexpr std::string_view kScript = R"JS('use strict';
const http = require('node:http');
const https = require('node:https');
const crypto = require('node:crypto');
const { StringDecoder } = require('node:string_decoder');

const DEFAULT_ENDPOINT = @DEFAULT_ENDPOINT@;
const FIXED_ENDPOINT = @FIXED_ENDPOINT@;
const INPUT_LIMIT = 100000;
const BODY_LIMIT = 16000000;
const PENDING_LIMIT = 3000000;
const CONTENT_LIMIT = 2097152;
const SAMPLE_LIMIT = 1024;
const TIME_LIMIT_MS = 120000;
const WATCH_MS = 10;
const BLANK_LINE = /\r?\n\r?\n/;

function failure(code, outcome, status) {
  const record = { status: 'failed', code, outcome };
  if (status !== undefined) record.http_status = status;
  return record;
}

// Only the three counts that are non-negative safe integers are kept.
function keptUsage(usage) {
  const kept = {};
  for (const name of ['prompt_tokens', 'completion_tokens', 'total_tokens']) {
    const value = usage[name];
    if (Number.isSafeInteger(value) && value >= 0) kept[name] = value;
  }
  return kept;
}

function measure(body, key, endpoint) {
  return new Promise((resolve) => {
    let url;
    try {
      url = new URL(endpoint);
    } catch {
      resolve(failure('INVALID_ENDPOINT', 'not_sent'));
      return;
    }
    const loopback = url.protocol === 'http:' && url.hostname === '127.0.0.1';
    if (!loopback && endpoint !== FIXED_ENDPOINT) {
      resolve(failure('INVALID_ENDPOINT', 'not_sent'));
      return;
    }
    const transport = loopback ? http : https;
    const agent = new transport.Agent({ keepAlive: true });
    const payload = JSON.stringify(body);
    const start = performance.now();
    const now = () => Math.trunc(performance.now() - start);

    let maxLag = 0;
    let lastTick = start;
    const watch = setInterval(() => {
      const t = performance.now();
      maxLag = Math.max(maxLag, t - lastTick - WATCH_MS);
      lastTick = t;
    }, WATCH_MS);
    let ended = false;
    let request = null;
    const limit = setTimeout(() => fail('TIMEOUT'), TIME_LIMIT_MS);
    function end(record) {
      if (ended) return;
      ended = true;
      clearTimeout(limit);
      clearInterval(watch);
      if (request) request.destroy();
      agent.destroy();
      resolve(record);
    }
    function fail(code, outcome = 'unknown', status = undefined) {
      end(failure(code, outcome, status));
    }

    const timing = {
      httpVersion: '', requestProtocol: 'http1', totalMs: 0, firstTextMs: null, serverAckMs: null,
      maxTextGapMs: 0, chunks: 0, httpChunks: 0, maxHttpGapMs: 0, textGapsOver250Ms: 0, maxCallbackMs: 0,
      maxEventLoopLagMs: 0, cadence: { reads: [], readsOmitted: 0, maxProcessUs: 0 },
    };
    const decoder = new StringDecoder('utf8');
    let pending = '';
    let streamBytes = 0;
    let textBytes = 0;
    let previousAt = null;
    let lastText = null;
    let finishReason = null;
    let usage;
    let done = false;

    function handleFrames(sample) {
      for (let blank = BLANK_LINE.exec(pending); blank && !ended; blank = BLANK_LINE.exec(pending)) {
        const frame = pending.slice(0, blank.index);
        pending = pending.slice(blank.index + blank[0].length);
        const lines = frame.split(/\r?\n/).filter((line) => line.startsWith('data:'));
        if (lines.length === 0) continue;
        const data = lines.map((line) => (line.startsWith('data: ') ? line.slice(6) : line.slice(5))).join('\n');
        if (data === '[DONE]') {
          done = true;
          pending = '';
          return;
        }
        sample.frames += 1;
        const value = JSON.parse(data);
        if (value.error) return fail('PROVIDER_STREAM_ERROR');
        const choice = Array.isArray(value.choices) ? value.choices[0] : undefined;
        const delta = choice?.delta;
        if (delta?.tool_calls?.length) return fail('UNEXPECTED_TOOL');
        if (choice?.finish_reason) finishReason = choice.finish_reason;
        if (value.usage) usage = keptUsage(value.usage);
        const reasoning = delta?.reasoning_content;
        if (typeof reasoning === 'string' && reasoning.length > 0) {
          sample.reasoningFrames += 1;
          sample.reasoningBytes += Buffer.byteLength(reasoning, 'utf8');
        }
        const content = delta?.content;
        if (typeof content === 'string' && content.length > 0) {
          const t = now();
          const bytes = Buffer.byteLength(content, 'utf8');
          sample.textFrames += 1;
          sample.textBytes += bytes;
          textBytes += bytes;
          if (textBytes > CONTENT_LIMIT) return fail('STREAM_LIMIT');
          if (lastText !== null) {
            const gap = t - lastText;
            timing.maxTextGapMs = Math.max(timing.maxTextGapMs, gap);
            if (gap >= 250) timing.textGapsOver250Ms += 1;
          }
          lastText = t;
          timing.firstTextMs ??= t;
          timing.chunks += 1;
        }
      }
    }

    function onPiece(piece) {
      const at = now();
      const processStart = process.hrtime.bigint();
      streamBytes += piece.length;
      if (streamBytes > BODY_LIMIT) return fail('STREAM_LIMIT');
      const sample = {
        atMs: at, gapMs: previousAt === null ? null : at - previousAt, bytes: piece.length, frames: 0,
        textFrames: 0, textBytes: 0, reasoningFrames: 0, reasoningBytes: 0, processUs: 0,
      };
      if (previousAt !== null) timing.maxHttpGapMs = Math.max(timing.maxHttpGapMs, at - previousAt);
      previousAt = at;
      timing.httpChunks += 1;
      pending += decoder.write(piece);
      if (pending.length > PENDING_LIMIT) return fail('STREAM_LIMIT');
      try {
        handleFrames(sample);
      } catch {
        return fail('INVALID_STREAM');
      }
      if (ended) return;
      sample.processUs = Number((process.hrtime.bigint() - processStart) / 1000n);
      const cadence = timing.cadence;
      cadence.maxProcessUs = Math.max(cadence.maxProcessUs, sample.processUs);
      if (cadence.reads.length < SAMPLE_LIMIT) cadence.reads.push(sample);
      else cadence.readsOmitted += 1;
      if (!done) return;
      if (finishReason !== 'stop' || textBytes === 0) return fail('PROVIDER_INCOMPLETE');
      timing.totalMs = now();
      timing.maxEventLoopLagMs = Math.trunc(maxLag);
      const record = { status: 'completed', provider_attempts: 1, output_bytes: textBytes };
      if (usage !== undefined) record.usage = usage;
      record.request_body_sha256 = crypto.createHash('sha256').update(payload, 'utf8').digest('hex');
      record.timing = timing;
      end(record);
    }

    try {
      request = transport.request(url, {
        method: 'POST',
        agent,
        headers: {
          authorization: 'Bearer ' + key,
          'content-type': 'application/json',
          'content-length': Buffer.byteLength(payload, 'utf8'),
        },
      });
    } catch {
      return fail('PROVIDER_NETWORK', 'not_sent');
    }
    request.on('socket', (socket) => socket.setNoDelay(true));
    request.on('error', () => fail('PROVIDER_NETWORK'));
    request.on('response', (response) => {
      timing.serverAckMs = now();
      timing.httpVersion = 'HTTP/' + response.httpVersion;
      const status = response.statusCode;
      if (status < 200 || status > 299) {
        response.resume();
        return fail('PROVIDER_HTTP', 'response_received', status);
      }
      if (!(response.headers['content-type'] ?? '').startsWith('text/event-stream')) {
        response.resume();
        return fail('INVALID_STREAM');
      }
      response.on('data', (piece) => {
        if (!ended) onPiece(piece);
      });
      response.on('end', () => fail('PROVIDER_INCOMPLETE'));
      response.on('error', () => fail('DISCONNECTED'));
      response.on('close', () => {
        if (!response.complete) fail('DISCONNECTED');
      });
    });
    request.end(payload);
  });
}

function runStdin() {
  const decoder = new StringDecoder('utf8');
  let text = '';
  let refused = false;
  const write = (record) => process.stdout.write(JSON.stringify(record));
  process.stdin.on('data', (piece) => {
    if (refused) return;
    text += decoder.write(piece);
    if (Buffer.byteLength(text, 'utf8') > INPUT_LIMIT) {
      refused = true;
      text = '';
      process.stdin.destroy();
      write(failure('INPUT_LIMIT', 'not_sent'));
    }
  });
  process.stdin.on('end', async () => {
    if (refused) return;
    let record;
    try {
      const input = JSON.parse(text + decoder.end());
      text = '';
      record = await measure(input.body, input.key, DEFAULT_ENDPOINT);
      input.key = '';
    } catch {
      record = failure('INVALID_INPUT', 'not_sent');
    }
    write(record);
  });
}

module.exports = { measure, runStdin };
runStdin();
)JS";

void replace_mark(std::string& text, std::string_view mark, std::string_view value) {
  const std::size_t at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), value);
}

}  // namespace

std::string node_stream_diagnostic(std::string_view endpoint) {
  std::string script(kScript);
  replace_mark(script, kEndpointMark, core::Json(std::string(endpoint)).dump());
  replace_mark(script, kFixedMark, core::Json(api::question_endpoint(api::kQuestionProviderOrigin)).dump());
  return script;
}

}  // namespace kovra::app
