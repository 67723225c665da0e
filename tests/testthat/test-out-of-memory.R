# Ten million distinct rows: the result fits under the limit, the row set's
# nodes (about 0.5 GB) and the hash table (150 MiB) do not. (Not whole
# numbers, which would be packed into keys with a bit each.)
setupCode <- paste("library(Brolvane)", "x <- matrix(seq_len(1e7) + 0.5, ncol = 1)",
                   "invisible(gc())", sep = "; ")

vmSizeKiB <- function() {
  code <- paste(setupCode, "cat(grep('^VmSize', readLines('/proc/self/status'), value = TRUE))",
                sep = "; ")
  out <- runChildR(c("-e", shQuote(code)))
  as.numeric(sub("^VmSize:\\s*([0-9]+).*$", "\\1", tail(out, 1)))
}

test_that("running out of memory mid-scan is an R error, and the next scans start clean", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("BROLVANE_SKIP_ULIMIT")), "address-space limit skipped by request")
  skip_if(!nzchar(Sys.which("bash")), "needs bash")
  skip_if(system2("bash", c("-c", shQuote("ulimit -v 100000000")), stdout = FALSE, stderr = FALSE) != 0,
          "ulimit -v is not supported here")
  skip_if(!file.exists("/proc/self/status"), "needs /proc to measure the child")
  base <- vmSizeKiB()
  expect_true(is.finite(base) && base > 0)

  code <- paste(
    setupCode,
    "tree <- tryCatch(.Call(Brolvane:::C_dupRowNumMat, x, FALSE), error = conditionMessage)",
    "hash <- tryCatch(duplicatedRows(x), error = conditionMessage)",
    "rm(x); invisible(gc())",
    "small <- rbind(c(1, 2), c(3, 4), c(1, 2))",
    "cat(tree, hash, duplicatedRows(small), .Call(Brolvane:::C_dupRowNumMat, small, FALSE), sep = '\\n')",
    sep = "; ")
  out <- runChildR(c("-e", shQuote(code)), limitKiB = base + 150000)
  expectChildSucceeded(out)
  expect_identical(tail(out, 8)[1], "not enough memory to compare the rows of 'x'")
  expect_match(tail(out, 8)[2], "cannot allocate")
  expect_identical(tail(out, 6), rep(c("FALSE", "FALSE", "TRUE"), 2))
})
