# Child R processes, for what must not run inside the test process: a crash,
# an address-space limit, gctorture, an unload, an interrupt.

# Runs `Rscript --vanilla args` in a child R process, under an address-space
# limit (KiB) when one is given. args are shell words, already quoted. Returns
# the output lines; a failed child has its exit status as attribute "status".
runChildR <- function(args, limitKiB = NULL) {
  rscript <- file.path(R.home("bin"), "Rscript")
  if (is.null(limitKiB))
    return(suppressWarnings(system2(rscript, c("--vanilla", args), stdout = TRUE, stderr = TRUE)))
  command <- paste(sprintf("ulimit -v %d &&", as.integer(limitKiB)), shQuote(rscript), "--vanilla",
                   paste(args, collapse = " "))
  suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE))
}

expectChildSucceeded <- function(out) {
  expect_null(attr(out, "status"),
              label = paste(c("the child R process failed; its last lines:", tail(out, 15)),
                            collapse = "\n"))
}

# Runs the lines of R `code` in a child R process, which must succeed with
# `last` as its last line of output.
expectChildSays <- function(code, last) {
  out <- runChildR(c("-e", shQuote(paste(code, collapse = "; "))))
  expectChildSucceeded(out)
  expect_identical(tail(out, 1), last)
}

# Calls each of `inputs` (a named list of calls' pieces, as gctorture-child.R
# reads them) under gctorture in a child process and returns their results.
underGctorture <- function(inputs) {
  inFile <- tempfile(fileext = ".rds")
  outFile <- tempfile(fileext = ".rds")
  on.exit(unlink(c(inFile, outFile)))
  saveRDS(inputs, inFile)
  out <- runChildR(shQuote(c(test_path("gctorture-child.R"), inFile, outFile)))
  expectChildSucceeded(out)
  if (file.exists(outFile)) readRDS(outFile)
}
