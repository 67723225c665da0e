test_that("running out of memory mid-scan is an R error, and the next scan starts clean", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("BROLVANE_SKIP_ULIMIT")), "address-space limit skipped by request")
  skip_if(!nzchar(Sys.which("bash")), "needs bash")
  # Ten million distinct rows need more tree nodes than the address-space
  # limit of the child leaves room for.
  code <- paste(
    "library(Brolvane)",
    "x <- matrix(as.double(seq_len(1e7)), ncol = 1)",
    "r <- tryCatch(duplicatedRows(x), error = conditionMessage)",
    "rm(x); invisible(gc())",
    "cat(r[1], duplicatedRows(rbind(c(1, 2), c(3, 4), c(1, 2))), sep = '\\n')", sep = "; ")
  out <- runChildR(c("-e", shQuote(code)), limitKiB = 700000)
  expectChildSucceeded(out)
  expect_identical(tail(out, 4), c("not enough memory to compare the rows of 'x'",
                                   "FALSE", "FALSE", "TRUE"))
})
