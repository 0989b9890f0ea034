# Face details through the real runtime: probe networks generated at test set-up with Debian's
# python3-onnx, their outputs checked against numpy when the runtime loads them.
if(TARVIK_REAL_RUNTIME_TESTS)
  set(_detail_probes ${CMAKE_CURRENT_BINARY_DIR}/detail_probes)
  set(_detail_tool ${PROJECT_SOURCE_DIR}/tools/containers/probes_attribute.py)
  add_test(NAME detail_probes_cpu COMMAND /usr/bin/python3 ${_detail_tool} detail --binding tensor
    --out-dir ${_detail_probes} --name detail_cpu)
  add_test(NAME detail_probes_npu COMMAND /usr/bin/python3 ${_detail_tool} detail --binding aipp
    --out-dir ${_detail_probes} --name detail_npu)
  add_test(NAME detail2_probes_cpu COMMAND /usr/bin/python3 ${_detail_tool} detail2 --side 128 --binding tensor
    --out-dir ${_detail_probes} --name detail2_cpu)
  add_test(NAME detail2_probes_npu COMMAND /usr/bin/python3 ${_detail_tool} detail2 --side 128 --binding aipp
    --out-dir ${_detail_probes} --name detail2_npu)
  set_tests_properties(detail_probes_cpu detail_probes_npu detail2_probes_cpu detail2_probes_npu PROPERTIES
    FIXTURES_SETUP detail_probes)
  # The four probes hold 131 MB: removed once the tests that read them have run.
  add_test(NAME detail_probes_cleanup COMMAND ${CMAKE_COMMAND} -E rm -rf ${_detail_probes})
  set_tests_properties(detail_probes_cleanup PROPERTIES FIXTURES_CLEANUP detail_probes)
  tarvik_add_test(detail_probe_test SOURCES detail_probe_test.cpp LIBS tarvik_onnx HOST_ONLY)
  set_tests_properties(detail_probe_test PROPERTIES FIXTURES_REQUIRED detail_probes
    ENVIRONMENT "TARVIK_PROBE_DIR=${_detail_probes}")
endif()
