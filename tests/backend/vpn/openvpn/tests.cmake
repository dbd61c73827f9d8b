# The end-to-end test builds certificates, two network namespaces and a real OpenVPN server, then
# runs a full and a failing attempt (30 status checks): give it room on a loaded machine.
if(TARGET test_openvpn_end_to_end)
    target_compile_definitions(test_openvpn_end_to_end PRIVATE ZELVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set_tests_properties(test_openvpn_end_to_end PROPERTIES TIMEOUT 600 LABELS "e2e;root" RUN_SERIAL TRUE)
endif()
