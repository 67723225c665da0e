test_that("a wide scan answers an interrupt within a second, whatever its rows", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("BROLVANE_SKIP_INTERRUPT")), "interrupt test skipped by request")
  # 30,000 equal rows of 40,000 columns (one vector, shared): fewer rows
  # than a count of rows would wait for, and seconds of work; the
  # interrupt comes after half a second.
  code <- paste(
    "library(Brolvane)",
    "v <- rep(1L, 30000)",
    "x <- structure(rep(list(v), 40000), names = paste0('V', 1:40000), row.names = c(NA, -30000L), class = 'data.frame')",
    "system(sprintf('(sleep 0.5; kill -INT %d) &', Sys.getpid()))",
    "t0 <- proc.time()[[3]]",
    "r <- tryCatch(duplicatedRows(x), interrupt = function(e) 'interrupted')",
    "took <- proc.time()[[3]] - t0",
    "cat(r[1], took < 1.5, duplicatedRows(rbind(c(1, 2), c(1, 2))), sep = '\\n')",
    sep = "; ")
  out <- runChildR(c("-e", shQuote(code)))
  expectChildSucceeded(out)
  expect_identical(tail(out, 4), c("interrupted", "TRUE", "FALSE", "TRUE"))
})
