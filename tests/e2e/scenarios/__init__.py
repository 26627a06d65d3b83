"""The scenarios of the end-to-end test, one file per group; tests/e2e/run lists them."""
