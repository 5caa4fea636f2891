# The wine test programs, one per interface; the top build registers each with ctest.
set(VELMORA_WIN32_TEST_PROGRAMS
  win32_proxy_api_tests
  win32_journal_files_tests
  win32_tun_host_tests
  win32_root_store_tests
  win32_firmware_tables_tests
  win32_version_tests
  win32_process_memory_tests
  win32_library_tests
  win32_runner_tests
  win32_manifest_tests
)
