# Writes INPUT as the C++ raw string constant velmo::shell::kBridgeScript
# (declared in lib/bridge/bridge_script.h) into OUTPUT.
file(READ ${INPUT} text)
file(WRITE ${OUTPUT} "// Generated from ${INPUT}.\n#include \"lib/bridge/bridge_script.h\"\nnamespace velmo::shell {\nconst std::string_view kBridgeScript = R\"velmo_js(${text})velmo_js\";\n}  // namespace velmo::shell\n")
