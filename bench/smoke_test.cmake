# Runs `orvik-bench --smoke` and checks only that it exits 0 and prints every figure line.
execute_process(COMMAND ${BENCH} --smoke RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "orvik-bench --smoke exited with ${rc}:\n${err}")
endif()
foreach(figure index_rebuild index_rebuild_peak_rss catch_up search builder_regex builder_regex_narrowed
        builder_exact duplicates_find note_save attachments_index crypto_seal crypto_open crypto_key_file_open notelock_vault_json_read
        sync_transfer secure_refresh sync_pull sync_push)
  if(NOT out MATCHES "(^|\n)${figure} n=[0-9]+ [a-z_]+=[0-9.]+")
    message(FATAL_ERROR "no ${figure} line in the output")
  endif()
endforeach()
