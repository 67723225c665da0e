test_that("the library's own state binds to itself, not to a library loaded before it", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("gcc")) && !nzchar(Sys.which("cc")), "needs a C compiler")
  dir <- tempfile("clash")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # the same names as this library's workspace and constants, made global
  writeLines(c("int rank = 12345;", "int np = -1;", "const int iOne = 7;", "double *Q = 0;",
               "const double dOne = 3.0;", "void getClash(int *r) { r[0] = rank; r[1] = np; }"),
             file.path(dir, "clash.c"))
  build <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", shQuote(file.path(dir, "clash.c"))),
                   stdout = TRUE, stderr = TRUE)
  so <- file.path(dir, paste0("clash", .Platform$dynlib.ext))
  skip_if(!file.exists(so), paste(build, collapse = "\n"))

  code <- paste(
    sprintf("dyn.load('%s', local = FALSE)", so),
    "library(Brolvane)",
    "X <- cbind(1, c(1, 3, 2, 5, 4, 7)); d <- c(2, 1, 3, 1.5, 2, 1)",
    "q <- qr(X, LAPACK = TRUE)",
    "want <- qr.coef(q, -rowSums(qr.Q(q)^2) / (2 * d))",
    "ok <- isTRUE(all.equal(glmBias(X, d), want)) && isTRUE(all.equal(glmBias(X, d), want))",
    ".C(Brolvane:::C_initQRdecomp, 6L, 2L)",
    "raw <- .C('getBias', 6L, 2L, X + 0, d, b = double(2), PACKAGE = 'Brolvane')$b",
    "cat(ok, isTRUE(all.equal(raw, unname(want))), .C('getClash', r = integer(2))$r, sep = '\\n')",
    sep = "; ")
  out <- runChildR(c("-e", shQuote(code)))
  expectChildSucceeded(out)
  expect_identical(tail(out, 4), c("TRUE", "TRUE", "12345", "-1"))
})
