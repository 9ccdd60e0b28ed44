// The server client in one include: origin and routes, request building, the JSON exchange, error
// receipts, redaction and the event-stream reader.
#pragma once
#include "api/client.hpp"
#include "api/exchange.hpp"
#include "api/keys.hpp"
#include "api/origin.hpp"
#include "api/receipts.hpp"
#include "api/redaction.hpp"
#include "api/sse.hpp"
#include "api/stream.hpp"
#include "api/stream_events.hpp"
#include "api/stream_policy.hpp"
