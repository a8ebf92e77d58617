# Runs `orvik-bench --smoke` and checks only that it exits 0 and prints every figure line.
execute_process(COMMAND ${BENCH} --smoke RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "orvik-bench --smoke exited with ${rc}:\n${err}")
endif()
foreach(figure index_rebuild index_rebuild_peak_rss catch_up search builder_regex builder_regex_narrowed
        builder_exact duplicates_find note_save attachments_index crypto_seal crypto_open crypto_key_file_open notelock_vault_json_read
        sync_transfer secure_refresh sync_pull sync_push enex_import vault_open_100k bulk_tag)
  if(NOT out MATCHES "(^|\n)${figure} n=[0-9]+ [a-z_]+=[0-9.]+")
    message(FATAL_ERROR "no ${figure} line in the output")
  endif()
endforeach()
# Both sides of the import figure must have read every generated note.
if(NOT err MATCHES "enex_import counts generated=([0-9]+) product=([0-9]+) baseline=([0-9]+)")
  message(FATAL_ERROR "no enex_import counts on standard error:\n${err}")
endif()
if(NOT CMAKE_MATCH_1 EQUAL CMAKE_MATCH_2 OR NOT CMAKE_MATCH_1 EQUAL CMAKE_MATCH_3)
  message(FATAL_ERROR "enex_import read ${CMAKE_MATCH_2} notes (baseline ${CMAKE_MATCH_3}) of ${CMAKE_MATCH_1}")
endif()
