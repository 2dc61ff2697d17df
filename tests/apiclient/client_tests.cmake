# The server client against loopback servers (python's standard library and
# nghttpd).
if(TARGET vardel_apiclient)
  vardel_test(apiclient_client_test SOURCES client_test.cpp test_servers.cpp LIBS vardel_apiclient)
  vardel_test(apiclient_cancel_test SOURCES cancel_test.cpp test_servers.cpp LIBS vardel_apiclient)
endif()
