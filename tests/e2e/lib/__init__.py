"""Helpers of the end-to-end test: what the scenarios drive the program with."""
