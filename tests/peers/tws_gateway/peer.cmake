# The fake TWS gateway is a Python script run in place by the tests (tests/support/tws_gateway.hpp).
set(ORVANTA_TWS_GATEWAY ${CMAKE_CURRENT_LIST_DIR}/gateway.py)
