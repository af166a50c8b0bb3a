# Writes a C++ source that holds the script libraries' texts as raw string
# literals. Run as: cmake -DMOMENT=... -DLODASH=... -DOUTPUT=... -P embed_scripts.cmake
set(delimiter "sms_js_text")
file(READ "${MOMENT}" moment_text)
file(READ "${LODASH}" lodash_text)
foreach(text IN ITEMS moment_text lodash_text)
  string(FIND "${${text}}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "embed_scripts: ${text} contains the raw string delimiter")
  endif()
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from third_party/js/node_modules at build time. Do not edit.
#include \"src/script/script.h\"

namespace sms::script {

const std::string_view Moment = R\"${delimiter}(${moment_text})${delimiter}\";

const std::string_view Lodash = R\"${delimiter}(${lodash_text})${delimiter}\";

}  // namespace sms::script
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
