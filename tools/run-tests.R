# Runs the test suite against the installed package; the last line it prints
# is "N passed, N failed" and the exit status is non-zero on any failure.
# Usage, from the repository root: Rscript tools/run-tests.R
results <- as.data.frame(testthat::test_dir(
  "tests/testthat", package = "Brolvane", load_package = "installed",
  stop_on_failure = FALSE, reporter = testthat::ProgressReporter$new(show_praise = FALSE)
))
passed <- sum(results$passed)
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1L else 0L)
