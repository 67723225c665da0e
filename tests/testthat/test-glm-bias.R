test_that("glmBias agrees with plain R over a range of shapes", {
  # 334 columns and more are beyond the fixed workspace: blocks sized per call
  shapes <- list(c(50, 3), c(7, 7), c(30, 1), c(1000, 10), c(400, 333), c(2, 1), c(400, 334),
                 c(500, 420))
  for (s in shapes) {
    X <- designMatrix(s[1], s[2])
    d <- runif(s[1], 0.5, 2) * sample(c(-1, 1), s[1], replace = TRUE)
    expect_equal(glmBias(X, d), plainBias(X, d), tolerance = 1e-9,
                 info = paste(s, collapse = " x "))
  }
})

test_that("closed forms: n = p gives X^-1 xi, p = 1 a ratio of sums", {
  X <- designMatrix(6, 6)
  d <- c(1, -2, 3, 0.5, 4, -1)
  expect_equal(glmBias(X, d), solve(X, -1 / (2 * d)), tolerance = 1e-10)

  x <- matrix(c(0.3, -1.2, 2.5, 0.7, 1.1))
  d <- c(2, 1, 0.5, 3, -4)
  xi <- -(x[, 1]^2 / sum(x^2)) / (2 * d)
  expect_equal(glmBias(x, d), sum(x * xi) / sum(x^2), tolerance = 1e-12)
})

test_that("integer X, integer d and infinite d are accepted", {
  X <- cbind(1L, c(3L, 1L, 4L, 1L, 5L, 9L, 2L, 6L))
  d <- c(2L, -3L, 1L, 4L, 2L, -1L, 3L, 5L)
  expect_equal(glmBias(X, d), plainBias(X + 0, d + 0), tolerance = 1e-10)

  # an infinite divisor contributes xi_i = 0
  Xd <- designMatrix(20, 3)
  d <- runif(20, 1, 2)
  d[c(3, 11)] <- c(Inf, -Inf)
  expect_equal(glmBias(Xd, d), plainBias(Xd, d), tolerance = 1e-10)
})

test_that("glmBias leaves X alone and names the result by its columns", {
  X <- designMatrix(40, 3)
  colnames(X) <- c("(Intercept)", "x1", "x2")
  before <- X + 0
  b <- glmBias(X, rep(1.5, 40))
  expect_identical(X, before)
  expect_named(b, colnames(X))
  expect_null(attributes(unname(b)))
  expect_null(names(glmBias(unname(X), rep(1.5, 40))))
})

test_that("the workspace follows the size and survives release", {
  X1 <- designMatrix(30, 2)
  X2 <- designMatrix(60, 5)
  d1 <- runif(30) + 1
  d2 <- runif(60) + 1
  b1 <- plainBias(X1, d1)
  b2 <- plainBias(X2, d2)
  for (i in 1:2) {
    expect_equal(glmBias(X1, d1), b1, tolerance = 1e-10)
    expect_equal(glmBias(X2, d2), b2, tolerance = 1e-10)
    expect_equal(glmBias(X2, d2), b2, tolerance = 1e-10)
    glmBiasRelease()
    glmBiasRelease()
  }
})

test_that("getGlmBias factorises its argument; the first call pivots, the next not", {
  n <- 25
  X <- designMatrix(n, 4)  # column norms grow with the column index
  d <- runif(n) + 1
  useRawWorkspace(n, 4)

  X1 <- X + 0
  X2 <- X + 0
  b1 <- callBias(X1, d)
  b2 <- callBias(X2, d)
  expect_equal(b1, plainBias(X, d), tolerance = 1e-10)
  expect_equal(b2, b1, tolerance = 1e-10)
  expect_false(isTRUE(all.equal(X1, X)))
  # |R[1, 1]| is the norm of the column factorised first
  norms <- sqrt(colSums(X^2))
  expect_equal(abs(X1[1, 1]), max(norms))
  expect_equal(abs(X2[1, 1]), norms[1])
})

test_that("getBias is reached through .C by its symbol name", {
  X <- designMatrix(12, 3)
  d <- runif(12) + 1
  useRawWorkspace(12, 3)
  out <- .C("getBias", 12L, 3L, X = X + 0, d = d, b = double(3), PACKAGE = "Brolvane")
  expect_equal(out$b, plainBias(X, d), tolerance = 1e-10)
  expect_identical(out$d, d)
})

test_that("glmBias rejects bad input with a message naming the argument", {
  X <- designMatrix(10, 3)
  d <- rep(1, 10)
  withNA <- function(v) { X[2, 2] <- v; X }
  collinear <- cbind(X, X[, 2] - 2 * X[, 3])
  cases <- list(
    list(quote(glmBias(as.data.frame(X), d)), "'X' must be a numeric matrix"),
    list(quote(glmBias(1:10, d)), "'X' must be a numeric matrix"),
    list(quote(glmBias(X > 0, d)), "'X' must be a numeric matrix, not of type logical"),
    list(quote(glmBias(matrix("a", 3, 2), d)), "not of type character"),
    list(quote(glmBias(X[, 0], d)), "'X' must have at least one column"),
    list(quote(glmBias(t(X), 1:3)), "at least as many rows as columns; it is 3 x 10"),
    list(quote(glmBias(withNA(NA), d)), "'X' must not contain NA, NaN or infinite"),
    list(quote(glmBias(withNA(NaN), d)), "'X' must not contain NA"),
    list(quote(glmBias(withNA(-Inf), d)), "'X' must not contain NA"),
    list(quote(glmBias(X, d[-1])), "'d' must be a numeric vector of length nrow\\(X\\) = 10"),
    list(quote(glmBias(X, as.character(d))), "'d' must be a numeric vector"),
    list(quote(glmBias(X, replace(d, 4, NA))), "'d' must not contain NA or NaN"),
    list(quote(glmBias(X, replace(d, 4, NaN))), "'d' must not contain NA or NaN"),
    list(quote(glmBias(X, replace(d, 4, 0))), "'d' must not contain zeros"),
    list(quote(glmBias(collinear, d)), "rank deficient"),
    list(quote(glmBias(cbind(X, 0), d)), "rank deficient")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  # large finite values whose sum overflows are not mistaken for Inf
  big <- X * 1e306
  expect_equal(glmBias(big, d), plainBias(big, d), tolerance = 1e-9)
})

test_that("the native routines check their arguments before touching X", {
  X <- designMatrix(10, 3)
  d <- rep(1, 10)
  useRawWorkspace(10, 3)
  Xc <- X + 0
  cases <- list(
    list(quote(callBias(Xc, d, 0, 3)), "'n' must be at least 'p' \\(got n = 0, p = 3\\)"),
    list(quote(callBias(Xc, d, 10, 0)), "'p' must be at least 1"),
    list(quote(callBias(Xc, d, 2, 3)), "'n' must be at least 'p'"),
    list(quote(callBias(Xc, d, 400, 334)), "'p' must be at most 333"),
    list(quote(callBias(Xc, d, 20, 3)), "set up for 10 x 3, not 20 x 3"),
    list(quote(callBias(Xc[1:29], d, 10, 3)), "'X' must be a double matrix with at least n \\* p = 30"),
    list(quote(callBias(X > 0, d)), "'X' must be a double matrix"),
    list(quote(callBias(Xc, d[1:9])), "'d' must be a double vector with at least n = 10"),
    list(quote(callBias(Xc, as.integer(d))), "'d' must be a double vector"),
    list(quote(.Call(Brolvane:::C_getGlmBias, Xc, d, 10, 3L)), "'n' must be an integer vector"),
    list(quote(.Call(Brolvane:::C_getGlmBias, Xc, d, 10L, integer())), "'p' must be an integer vector"),
    list(quote(callBias(cbind(Xc, Xc[, 2]), d, 10, 4)), "set up for 10 x 3"),
    list(quote(.C("getBias", 10L, 4L, Xc, d, double(4), PACKAGE = "Brolvane")), "set up for 10 x 3")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  expect_identical(Xc, X)

  # a rank-deficient X is caught right after it is factorised
  expect_error(callBias(cbind(Xc[, 1:2], 2 * Xc[, 2]), d), "rank deficient")

  .C(Brolvane:::C_finalQRdecomp)
  expect_error(callBias(Xc, d), "no QR workspace")
  expect_error(.C("getBias", 10L, 3L, Xc, d, double(3), PACKAGE = "Brolvane"), "no QR workspace")
  expect_identical(Xc, X)
})

test_that("initQRdecomp refuses impossible sizes and keeps the workspace it had", {
  X <- designMatrix(10, 3)
  d <- runif(10) + 1
  useRawWorkspace(10, 3)
  init <- function(n, p) .C(Brolvane:::C_initQRdecomp, as.integer(n), as.integer(p))
  expect_error(init(-1, 3), "must not be negative")
  expect_error(init(10, -3), "must not be negative")
  expect_error(init(2^16, 2^15), "exceeds the largest matrix")
  expect_equal(callBias(X + 0, d), plainBias(X, d), tolerance = 1e-10)
  # a second set-up replaces the first
  init(8, 2)
  expect_equal(callBias(X[1:8, 1:2] + 0, d[1:8]), plainBias(X[1:8, 1:2], d[1:8]),
               tolerance = 1e-10)
  expect_error(callBias(X + 0, d), "set up for 8 x 2")
  # release is idempotent
  .C(Brolvane:::C_finalQRdecomp)
  expect_silent(.C(Brolvane:::C_finalQRdecomp))
})

test_that("unloading the package releases the workspace and the library", {
  expectChildSays(c(
    "library(Brolvane)",
    "invisible(glmBias(cbind(1, c(1, 3, 2, 5)), c(2, 2, 3, 1)))",
    "unloadNamespace('Brolvane')",
    "stopifnot(!'Brolvane' %in% names(getLoadedDLLs()))",
    "cat('unloaded')"), "unloaded")
})

test_that("the verdict and the result do not depend on earlier calls", {
  # nearly collinear: only a pivoting factorisation judges it the same way
  # every time, whatever the workspace did before
  set.seed(1)
  x <- 100 + rnorm(8)
  X <- cbind(1, x, x + 2 + 1e-6 * rnorm(8))
  d <- rep(1, 8)
  verdict <- function() tryCatch(glmBias(X, d), error = conditionMessage)
  first <- verdict()
  expect_identical(verdict(), first)
  expect_identical(verdict(), first)
  glmBiasRelease()
  expect_identical(verdict(), first)
  # relative to its column, the third column's part outside the others is 5e-9
  expect_identical(first, "'X' is rank deficient: its columns are linearly dependent (relative tolerance 1e-07)")
  expect_identical(tryCatch(glmBias(X[, c(3, 1, 2)], d), error = conditionMessage), first)
  expect_equal(glmBias(X, d, tol = 1e-10), plainBias(X, d), tolerance = 1e-6)
})

test_that("the rank test sits at its tolerance, whatever the column scale", {
  set.seed(3)
  u <- rnorm(20)
  e <- rnorm(20)
  e <- e - u * sum(u * e) / sum(u^2)
  e <- e / sqrt(sum(e^2))
  # the third column's part outside the span of the first two, relative to its norm
  near <- function(rel) cbind(1, u, (u + rel * sqrt(sum(u^2)) * e) * 1e5)
  d <- runif(20, 1, 2)
  expect_equal(glmBias(near(1e-6), d), plainBias(near(1e-6), d), tolerance = 1e-6)
  expect_error(glmBias(near(1e-8), d), "rank deficient.*tolerance 1e-07")
  expect_equal(glmBias(near(1e-8), d, tol = 1e-10), plainBias(near(1e-8), d), tolerance = 1e-4)
  expect_error(glmBias(near(1e-6), d, tol = 1e-5), "rank deficient.*tolerance 1e-05")
})

test_that("columns near overflow or underflow give the representable answer", {
  X <- cbind(1, c(1, 3, 2, 5, 4, 7))
  d <- c(2, 1, 3, 1.5, 2, 1)
  b <- plainBias(X, d)
  # b scales as 1 / c when X does as c
  for (k in c(2.4e307, 1e300, 1e-300))
    expect_equal(glmBias(X * k, d), b / k, tolerance = 1e-12, info = format(k))
  # columns of very different scales
  expect_equal(glmBias(X %*% diag(c(1e-200, 1e200)), d), b / c(1e-200, 1e200), tolerance = 1e-12)
  expect_error(glmBias(cbind(X[, 2], 2 * X[, 2]) * 1.2e307, d), "rank deficient")
})

test_that("columns below the smallest normal number give the exact answer", {
  x <- c(1, 3, 2, 5, 4, 7)
  # large divisors keep b_2, scaled back up, finite
  cases <- list(list(k = 1040, d = c(2, 1, 3, 1.5, 2, 1) * 1e12),
                list(k = 1074, d = c(2, -1, 3, 1.5, 2, 1) * 1e300))
  for (cs in cases) {
    tiny <- x * 2^-cs$k  # exact: these are multiples of 2^-1074
    expect_identical(tiny * 2^(cs$k - 1000) * 2^1000, x)
    want <- unname(plainBias(cbind(1, x), cs$d)) * c(1, 2^(cs$k - 1000)) * c(1, 2^1000)
    expect_equal(glmBias(unname(cbind(1, tiny)), cs$d), want, tolerance = 1e-12, info = cs$k)
    expect_equal(glmBias(unname(cbind(tiny, 1)), cs$d), rev(want), tolerance = 1e-12, info = cs$k)
  }
})

test_that("matrices whose dimensions promise more than their data hold are refused", {
  X <- designMatrix(10, 3)
  forged <- forgeDims(X[1:2, ], c(10, 3))
  expect_error(glmBias(forged, rep(1, 10)), "'X' has 6 elements where its dimensions promise 30")
  expect_error(glmBias(forgeDims(matrix(1:6, 2), c(10, 3)), rep(1, 10)), "has 6 elements.*promise 30")
  Xg <- rbind(c(1, 2), c(1, -1))
  g <- c(1L, 2L, 1L, 2L)
  expect_error(.Call(Brolvane:::.native$groupedQR, forgeDims(Xg, c(2, 30)), g, rep(1, 4), rep(1, 4)),
               "'Xg' has 4 elements where its dimensions promise 60")
  expect_error(.Call(Brolvane:::.native$groupedQR, forgeDims(Xg, c(1, 2)), g, rep(1, 4), rep(1, 4)),
               "'Xg' has 4 elements where its dimensions promise 2")
})

test_that("arguments that no formal takes are an error", {
  X <- designMatrix(10, 2)
  d <- rep(1, 10)
  expect_error(glmBias(X, d, dispersion = 99), "unused argument: dispersion = 99")
  expect_error(glmBias(X, d, 1e-7, TRUE), "unused argument")
  expect_error(glmBias(X, d, tol = -1), "'tol' must be one number in \\[0, 1\\)")
})
