test_that("an interrupted scan of the ordered set stops within a second and leaves it empty", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("BROLVANE_SKIP_INTERRUPT")), "interrupt test skipped by request")
  # Two million distinct rows take the ordered set several seconds; the
  # interrupt comes after half a second.
  code <- paste(
    "library(Brolvane)",
    "x <- matrix(as.double(sample(4e6)), ncol = 2)",
    "system(sprintf('(sleep 0.5; kill -INT %d) &', Sys.getpid()))",
    "t0 <- proc.time()[[3]]",
    "r <- tryCatch(.Call(Brolvane:::C_dupRowNumMat, x, FALSE), interrupt = function(e) 'interrupted')",
    "took <- proc.time()[[3]] - t0",
    "small <- rbind(c(1, 2), c(3, 4), c(1, 2))",
    "cat(r[1], took < 2, .Call(Brolvane:::C_dupRowNumMat, small, FALSE), duplicatedRows(small), sep = '\\n')",
    sep = "; ")
  out <- runChildR(c("-e", shQuote(code)))
  expectChildSucceeded(out)
  expect_identical(tail(out, 8), c("interrupted", "TRUE", rep(c("FALSE", "FALSE", "TRUE"), 2)))
})
