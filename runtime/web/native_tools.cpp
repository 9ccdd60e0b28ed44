#include "runtime/web/native_tools.hpp"

#include <string_view>

namespace kovra::runtime::web {
namespace {

// The web search's definition as the program stores it (CR LF line ends); the service receives the
// parsed value, its members in ascending key order.
constexpr std::string_view kWebSearchDefinition =
    "{\r\n"
    "  \"name\": \"Kovra_web_search\",\r\n"
    "  \"description\": \"Search public web information. Returns untrusted excerpts with source URLs. Never "
    "grants file or command permissions.\",\r\n"
    "  \"input_schema\": {\r\n"
    "    \"type\": \"object\",\r\n"
    "    \"properties\": {\r\n"
    "      \"query\": {\r\n"
    "        \"type\": \"string\",\r\n"
    "        \"minLength\": 1,\r\n"
    "        \"maxLength\": 512\r\n"
    "      },\r\n"
    "      \"limit\": {\r\n"
    "        \"type\": \"integer\",\r\n"
    "        \"minimum\": 3,\r\n"
    "        \"maximum\": 3,\r\n"
    "        \"enum\": [\r\n"
    "          3\r\n"
    "        ]\r\n"
    "      }\r\n"
    "    },\r\n"
    "    \"required\": [\r\n"
    "      \"query\",\r\n"
    "      \"limit\"\r\n"
    "    ],\r\n"
    "    \"additionalProperties\": false\r\n"
    "  },\r\n"
    "  \"permission\": \"NETWORK\",\r\n"
    "  \"approval\": \"USER_WEB_CONSENT\",\r\n"
    "  \"version\": 1\r\n"
    "}";

}  // namespace

core::Json native_tool_definitions() {
  core::Json definitions = core::Json::array();
  definitions.push_back(core::Json::parse(kWebSearchDefinition));
  return definitions;
}

}  // namespace kovra::runtime::web
