# The blocking pool needs nothing of the application.
orvanta_test(rt_blocking_test)
