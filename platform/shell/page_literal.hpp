// An entry for the page goes as part of a script, where its JSON text is read as an object literal,
// not by JSON.parse. The two differ in one key: in a literal, "__proto__": v sets the object's
// prototype (or is dropped when v is not an object) instead of making a property, so an object
// keyed by names from outside (file names, a service's fields) would lose that key or take
// inherited fields from its value. Written as a computed key, ["__proto__"]: v, it is a property
// like any other, as JSON.parse would make it.
#pragma once
#include <string>

namespace kovra::platform::shell {

// Rewrites every key "__proto__" of the JSON text `entry` (as the JSON writer wrote it) as a
// computed key; the text is left as it is when it has none.
void keep_proto_keys(std::string& entry);

}  // namespace kovra::platform::shell
