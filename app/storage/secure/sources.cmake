velmora_boot_sources(
  install_salt.cpp install_salt.h
)
velmora_logic_sources(
  async_lock.h
  encryption_migration.cpp encryption_migration.h
  hardware_id_provider.cpp hardware_id_provider.h
  hardware_id_source.h
  hardware_identity.cpp hardware_identity.h
  identity_journal_rules.cpp identity_journal_rules.h
  identity_slot_purge.cpp identity_slot_purge.h
  identity_slot_store.cpp identity_slot_store.h
  install_salt_loader.cpp install_salt_loader.h
  json_fields.cpp json_fields.h
  machine_id_source.cpp machine_id_source.h
  protected_names.cpp protected_names.h
  quarantine_records.cpp quarantine_records.h
  secure_secret_bytes.cpp secure_secret_bytes.h
  secure_storage_adoption_deferred_error.h
  secure_storage_locked_error.h
  secure_storage_service.cpp secure_storage_service.h
  secure_storage_types.cpp secure_storage_types.h
  secure_store_core.cpp secure_store_core.h
  smbios_uuid_source.cpp smbios_uuid_source.h
  storage_diag_event.cpp storage_diag_event.h
  storage_diagnostic_outbox.cpp storage_diagnostic_outbox.h
  storage_diagnostics.cpp storage_diagnostics.h
  storage_key_mode.cpp storage_key_mode.h
  storage_key_state.cpp storage_key_state.h
  storage_quarantine.cpp storage_quarantine.h
  stored_json_pair.cpp stored_json_pair.h
)
