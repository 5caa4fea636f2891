velmora_logic_sources(
  bundle_account_scope.cpp bundle_account_scope.h
  bundle_capability_probe.cpp bundle_capability_probe.h
  bundle_cursors.cpp bundle_cursors.h
  bundle_fetcher.cpp bundle_fetcher.h
  bundle_fetcher_kill_switch.cpp
  bundle_records.cpp bundle_records.h
  bundle_row_json.cpp bundle_row_json.h
  bundle_runtime.cpp bundle_runtime.h
  bundle_status_reader.cpp bundle_status_reader.h
  confirmed_journal_store.cpp confirmed_journal_store.h
)
