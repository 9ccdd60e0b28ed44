// Precompiled for every library: the standard headers nearly every module uses, and nlohmann's
// JSON, which is heavy to parse and used by most modules through core/json.hpp.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>
