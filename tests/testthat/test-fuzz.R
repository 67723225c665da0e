test_that("random calls of every entry return or raise an R error, never crash", {
  rounds <- as.integer(Sys.getenv("BROLVANE_FUZZ_ROUNDS", "4000"))
  out <- runChildR(c(shQuote(test_path("fuzz-child.R")), "20261222", rounds))
  expectChildSucceeded(out)
  expect_match(tail(out, 1), sprintf("fuzz done: %d calls", rounds), fixed = TRUE)
})
