test_that("exactly the four routines are registered, with their arities", {
  r <- getDLLRegisteredRoutines("Brolvane")
  arity <- function(tab) vapply(tab, function(x) x$numParameters, 0L)
  expect_identical(arity(r$.C), c(initQRdecomp = 2L, finalQRdecomp = 0L))
  expect_identical(arity(r$.Call), c(dupRowNumMat = 2L, getGlmBias = 4L))
  expect_length(r$.Fortran, 0L)
  expect_length(r$.External, 0L)
})

test_that("the raw-array routines are reachable by symbol name", {
  for (sym in c("getBias", "duplicatedRowsNumericMatrix",
                "duplicatedRowsNumericMatrixFromLast"))
    expect_true(is.loaded(sym, PACKAGE = "Brolvane"), info = sym)
})
