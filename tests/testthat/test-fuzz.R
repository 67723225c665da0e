test_that("random calls of every entry return or raise an R error, never crash", {
  rounds <- as.integer(Sys.getenv("BROLVANE_FUZZ_ROUNDS", "4000"))
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(test_path("fuzz-child.R")),
                                             "20261222", rounds),
                                  stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  expect_null(status, label = paste(c("exit status of the fuzz child; its last lines:",
                                      tail(out, 15)), collapse = "\n"))
  expect_match(tail(out, 1), sprintf("fuzz done: %d calls", rounds), fixed = TRUE)
})
