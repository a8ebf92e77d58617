# Run as a script (cmake -DDIST=<web/dist> -DPOLICY=<web/policy.json> -DOUTPUT=<file.cpp> -P ...)
# after web/build.mjs: writes the source that embeds every file of web/dist, and the policy's
# directives, into the program. The assembler takes the bytes from the files themselves (.incbin);
# each file's SHA-256 stands in a comment, so the source changes, and the object is rebuilt, when
# any embedded byte changes. The source is rewritten only when it differs.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "web_resources: ${DIST} is empty; web/build.mjs did not build the pages")
endif()

set(asm "")
set(decls "")
set(entries "")
set(sums "")
set(index 0)
foreach(rel IN LISTS files)
  set(file ${DIST}/${rel})
  file(SHA256 ${file} sum)
  string(APPEND sums "// ${rel} ${sum}\n")
  string(APPEND asm "    \".global orvik_web_${index}\\n.hidden orvik_web_${index}\\n.global orvik_web_${index}_end\\n.hidden orvik_web_${index}_end\\norvik_web_${index}:\\n.incbin \\\"${file}\\\"\\norvik_web_${index}_end:\\n\"\n")
  string(APPEND decls "extern \"C\" const unsigned char orvik_web_${index}[], orvik_web_${index}_end[];\n")
  string(APPEND entries "    {\"${rel}\", orvik_web_${index}, orvik_web_${index}_end},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(SHA256 ${POLICY} policy_sum)
string(APPEND sums "// policy.json ${policy_sum}\n")

set(content "// Generated from web/dist and web/policy.json by cmake/web_resources.cmake; do not edit.
${sums}#include <cstddef>
#include <string_view>
__asm__(\".pushsection .rodata\\n.balign 16\\n\"
${asm}    \".global orvik_web_policy\\n.hidden orvik_web_policy\\n.global orvik_web_policy_end\\n.hidden orvik_web_policy_end\\norvik_web_policy:\\n.incbin \\\"${POLICY}\\\"\\norvik_web_policy_end:\\n\"
    \".popsection\\n\");
${decls}extern \"C\" const unsigned char orvik_web_policy[], orvik_web_policy_end[];
namespace orvik::embedded {
struct File { const char* path; const unsigned char* begin; const unsigned char* end; };
static const File kFiles[] = {
${entries}    {nullptr, nullptr, nullptr},
};
const File* files(size_t* count) { *count = sizeof(kFiles) / sizeof(kFiles[0]) - 1; return kFiles; }
std::string_view policy_json() {
  return {reinterpret_cast<const char*>(orvik_web_policy), static_cast<size_t>(orvik_web_policy_end - orvik_web_policy)};
}
}  // namespace orvik::embedded
")
file(WRITE ${OUTPUT}.new "${content}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
