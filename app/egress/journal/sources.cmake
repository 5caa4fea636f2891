velmora_logic_sources(
  egress_intent.cpp egress_intent.h
  egress_intent_ledger.cpp egress_intent_ledger.h
  egress_intent_ledger_document.cpp egress_intent_ledger_document.h
  egress_journal_client.cpp egress_journal_client.h
  egress_journal_errors.cpp egress_journal_errors.h
  egress_journal_files.cpp egress_journal_files.h
  egress_journal_paths.cpp egress_journal_paths.h
  egress_journal_worker.cpp egress_journal_worker.h
  selected_node_store.cpp selected_node_store.h
)
