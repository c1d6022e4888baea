# Pure wire-format pieces of the agent: the TLS ClientHello peek and the PROXY protocol header.
pellar_library(pellar_wire SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sni.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxyproto.cpp)
pellar_test(pellar_sni_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sni_test.cpp DEPS pellar_wire)
pellar_test(pellar_proxyproto_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxyproto_test.cpp DEPS pellar_wire)
