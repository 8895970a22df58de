# Writes INPUT as a C++ raw string constant velmo::shell::kBridgeScript into OUTPUT.
file(READ ${INPUT} text)
file(WRITE ${OUTPUT} "// Generated from ${INPUT}.\n#include <string_view>\nnamespace velmo::shell {\nextern const std::string_view kBridgeScript;\nconst std::string_view kBridgeScript = R\"velmo_js(${text})velmo_js\";\n}  // namespace velmo::shell\n")
