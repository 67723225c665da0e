# Where the fitter must converge as glm() does: aliasing beyond the rows or
# the patterns, any units, far starts, saturated fits, means at the edge of
# their range, separation, and the input glm() accepts or refuses.

# the largest adjusted score, in standard deviations of the score
scoreError <- function(fit, type) {
  X <- model.matrix(fit)
  phi <- if (is.null(fit$dispersion)) 1 else fit$dispersion
  eta <- fit$linear.predictors
  w <- fit$prior.weights * fit$family$mu.eta(eta)^2 / fit$family$variance(fit$fitted.values)
  max(abs(adjustedScore(fit, type)) / sqrt(colSums(w * X^2) / phi))
}

test_that("columns beyond the covariate patterns or the rows come back NA, as glm gives them", {
  set.seed(5)
  D <- data.frame(a = factor(sample(c("p", "q", "r"), 1000, TRUE)))
  D$b <- factor(ifelse(D$a == "p", "u", sample(c("u", "v"), 1000, TRUE)))
  D$y <- rbinom(1000, 1, 0.4)
  D$k <- rpois(1000, 2)
  for (fam in list(binomial(), poisson())) {
    f <- if (fam$family == "binomial") y ~ a * b else k ~ a * b
    ml <- glm(f, fam, D)
    for (type in c("mean", "median", "ML")) {
      info <- paste(fam$family, type)
      a <- brFit(f, fam, D, type = type)
      b <- brFit(f, fam, D, type = type, collapse = FALSE)
      expect_identical(a$patterns, 5L, info = info)
      expect_identical(is.na(coef(a)), is.na(coef(ml)), info = info)
      expect_true(a$converged, info = info)
      expect_equal(coef(a), coef(b), tolerance = 1e-8, info = info)
      expect_equal(deviance(a), deviance(b), tolerance = 1e-10, info = info)
      expect_identical(a$rank, ml$rank, info = info)
    }
    expect_equal(coef(brFit(f, fam, D, type = "ML")), coef(ml), tolerance = 1e-6)
  }

  set.seed(2)
  dd <- data.frame(matrix(rnorm(20), 4))
  dd$y <- c(0, 1, 1, 0)
  ml <- glm(y ~ ., binomial, dd)
  fit <- brFit(y ~ ., binomial(), dd)
  expect_identical(is.na(coef(fit)), is.na(coef(ml)))
  expect_identical(c(fit$rank, fit$df.residual), c(4L, 0L))
  kept <- brFit(y ~ X1 + X2 + X3, binomial(), dd)
  expect_equal(coef(fit)[1:4], coef(kept), tolerance = 1e-10)
  expect_lt(scoreError(kept, "mean"), 1e-6)
})

test_that("rescaling the response or a column changes no decision of the iteration", {
  set.seed(7)
  n <- 80
  d <- data.frame(x1 = runif(n, 1, 3), x2 = rnorm(n), x3 = runif(n), w = runif(n, 0.5, 2))
  d$yg <- rgamma(n, shape = 4, rate = 4 / (2 + 1.5 * d$x1 + 0.3 * d$x3))
  d$yi <- exp(0.5 + 0.2 * d$x2) * rgamma(n, 40, 40)
  d$yl <- rgamma(n, shape = 3, rate = 3 / exp(1 + 0.2 * d$x1 - 0.3 * d$x2))
  years <- runif(200, 0, 30)
  salary <- data.frame(years, s = 40000 + 1500 * years + rnorm(200, 0, 12000))
  # formula, family, data, response, column, how a scale c moves the
  # coefficients of the response's rescaling, weights
  cases <- list(
    salary = list(s ~ years, gaussian(), salary, "s", "years", function(b, c) b * c),
    gammaId = list(yg ~ x1 + x3, Gamma("identity"), d, "yg", "x3", function(b, c) b * c),
    gammaIdW = list(yg ~ x1 + x3, Gamma("identity"), d, "yg", "x1", function(b, c) b * c, TRUE),
    invGaussLog = list(yi ~ x2, inverse.gaussian("log"), d, "yi", "x2",
                       function(b, c) b + c(log(c), 0)),
    gammaLog = list(yl ~ x1 + x2, Gamma("log"), d, "yl", "x1", function(b, c) b + c(log(c), 0, 0))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    for (type in c("mean", "median", "ML")) {
      fit1 <- function(data) {
        if (length(cs) > 6) brFit(cs[[1]], cs[[2]], data, type = type, weights = w)
        else brFit(cs[[1]], cs[[2]], data, type = type)
      }
      ref <- fit1(cs[[3]])
      info <- paste(nm, type)
      expect_true(ref$converged, info = info)
      expect_lt(scoreError(ref, type), 1e-6)
      for (k in c(-4, -3, -2, 2, 3, 4)) {
        c <- 10^k
        dy <- cs[[3]]
        dy[[cs[[4]]]] <- dy[[cs[[4]]]] * c
        fy <- fit1(dy)
        expect_identical(c(fy$converged, fy$iter), c(ref$converged, ref$iter), info = paste(info, k))
        expect_equal(coef(fy), cs[[6]](coef(ref), c), tolerance = 1e-9, info = paste(info, k))
        expect_equal(fy$dispersion * if (cs[[2]]$family == "gaussian") 1 / c^2 else
                       if (cs[[2]]$family == "inverse.gaussian") c else 1,
                     ref$dispersion, tolerance = 1e-9, info = paste(info, k))
        dx <- cs[[3]]
        dx[[cs[[5]]]] <- dx[[cs[[5]]]] * c
        fx <- fit1(dx)
        expect_identical(c(fx$converged, fx$iter), c(ref$converged, ref$iter), info = paste(info, k))
        j <- match(cs[[5]], names(coef(ref)))
        expect_equal(coef(fx)[j] * c, coef(ref)[j], tolerance = 1e-9, info = paste(info, k))
      }
    }
  }
  # with the identity link there is no mean adjustment: the mean estimate is ML's
  ml <- glm(yg ~ x1 + x3, Gamma("identity"), d, weights = w, control = glm.control(1e-14, 100))
  d$yg <- d$yg * 1e-3
  fit <- brFit(yg ~ x1 + x3, Gamma("identity"), d, weights = w)
  expect_equal(coef(fit), coef(ml) * 1e-3, tolerance = 1e-7)
})

test_that("far starts reach the estimate of the default start", {
  set.seed(3)
  x <- runif(50)
  g <- data.frame(x, y = 50 + 0.5 * x + rnorm(50, sd = 0.9))
  fit <- brFit(y ~ x, gaussian(), g, start = c(0, 0))
  expect_true(fit$converged)
  expect_equal(fit$dispersion, sum(residuals(lm(y ~ x, g))^2) / 48, tolerance = 1e-10)

  set.seed(8)
  d <- data.frame(x1 = runif(60), x2 = rnorm(60), x3 = runif(60))
  d$y <- rgamma(60, shape = 3, rate = 3 / exp(1 + 0.2 * d$x1 - 0.3 * d$x2))
  ref <- brFit(y ~ x1 + x2 + x3, Gamma("log"), d)
  for (start in list(c(5, 0, 0, 0), c(-5, 3, 3, 3), c(0, 0, 0, 0))) {
    fit <- brFit(y ~ x1 + x2 + x3, Gamma("log"), d, start = start)
    expect_true(fit$converged, info = deparse(start))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-8, info = deparse(start))
    expect_equal(fit$dispersion, ref$dispersion, tolerance = 1e-8, info = deparse(start))
  }
  # a Poisson start far below the counts: the first steps overshoot to
  # overflowing means and are halved back
  dp <- data.frame(x = 1:20 / 20, k = rpois(20, 30))
  expect_equal(coef(brFit(k ~ x, poisson(), dp, start = c(-20, 0), type = "ML")),
               coef(glm(k ~ x, poisson, dp)), tolerance = 1e-7)
})

test_that("where scoring overshoots into divergence, ascent on the penalised likelihood reaches its maximum", {
  # scoring from glm()'s start takes ever longer steps to means of 0,
  # where the inverse Gaussian deviance is infinite
  set.seed(3)
  x <- rnorm(30)
  z <- rbinom(30, 1, 0.5)
  y <- rgamma(30, shape = 2, scale = exp(0.5 + 0.4 * x - 0.3 * z) / 2)
  fit <- glm(y ~ x + z, family = inverse.gaussian("log"), method = "biasReducedFit",
             type = "jeffreys")
  expect_true(fit$converged)
  # l + log|F| / 2 in plain R, F the information of beta and phi:
  # X'WX / phi, W = 1 / mu, and n / (2 phi^2)
  X <- cbind(1, x, z)
  lstar <- function(th) {
    mu <- exp(drop(X %*% th[1:3]))
    phi <- exp(th[4])
    l <- sum(-log(2 * pi * phi * y^3) / 2 - (y - mu)^2 / (2 * phi * y * mu^2))
    l + (as.numeric(determinant(crossprod(X / sqrt(mu)) / phi)$modulus) + log(30 / (2 * phi^2))) / 2
  }
  ml <- glm(y ~ x + z, family = inverse.gaussian("log"))
  o <- optim(c(coef(ml), log(summary(ml)$dispersion)), function(th) -lstar(th), method = "BFGS",
             control = list(reltol = 1e-15, maxit = 1000))
  expect_equal(unname(coef(fit)), unname(o$par[1:3]), tolerance = 1e-5)

  # a cloglog link under separation, natively on the rows: scoring's
  # estimate ran off to 1e16
  d <- data.frame(x = c(0.059, -1.207, 0.526, 0.689, -0.336, -0.064, 0.524, 1.54, -0.107, 0.807, -0.084),
                  z = c(0.192, -1.147, -0.406, -0.518, 0.447, 0.704, 3.035, -2.81, 0.355, -0.917, -0.297),
                  y = c(1, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0))
  fit <- glm(y ~ x + z, binomial("cloglog"), d, method = "biasReducedFit", type = "jeffreys")
  expect_true(fit$converged)
  X <- model.matrix(fit)
  lstar <- function(beta) {
    eta <- drop(X %*% beta)
    # log mu and log(1 - mu) of the cloglog link, and W = mu'^2 / (mu (1 - mu))
    l1 <- log(-expm1(-exp(eta)))
    l0 <- -exp(eta)
    w <- exp(2 * (eta - exp(eta)) - l1 - l0)
    v <- sum(ifelse(d$y == 1, l1, l0)) + as.numeric(determinant(crossprod(X * sqrt(w)))$modulus) / 2
    if (is.finite(v)) v else -1e10
  }
  # (l* has two peaks here: the higher of those from several starts)
  best <- NULL
  for (st in list(c(0, 0, 0), c(0, 1, 0), c(-1, 1, 1), c(0, 3, -1))) {
    o <- optim(st, function(b) -lstar(b), method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
    if (is.null(best) || o$value < best$value)
      best <- o
  }
  expect_equal(unname(coef(fit)), best$par, tolerance = 1e-5)
})

test_that("with no residual degrees of freedom the dispersion is NaN, and so are the errors", {
  s3 <- data.frame(x = c(1, 2, 4), y = c(1.2, 2.9, 4.1))
  for (type in c("mean", "median", "mixed", "jeffreys", "ML", "correction")) {
    fit <- brFit(y ~ x + I(x^2), gaussian(), s3, type = type)
    expect_identical(fit$dispersion, NaN, info = type)
    expect_true(all(is.nan(summary(fit)$coefficients[, 2])), info = type)
    expect_equal(unname(fitted(fit)), s3$y, tolerance = 1e-10, info = type)
  }
  # one residual degree of freedom: the closed forms still hold
  s4 <- rbind(s3, data.frame(x = 3, y = 3.3))
  rss <- sum(residuals(lm(y ~ x + I(x^2), s4))^2)
  expect_equal(brFit(y ~ x + I(x^2), gaussian(), s4)$dispersion, rss)
  expect_equal(brFit(y ~ x + I(x^2), gaussian(), s4, type = "median")$dispersion, rss / (1 / 3))
})

test_that("means stay in their range: binomial log and Poisson identity fits", {
  set.seed(11)
  x <- sample(0:9, 200, TRUE) / 9
  bl <- data.frame(x, y = rbinom(200, 1, exp(-1.5 + 1.2 * x)))
  set.seed(12)
  pid <- data.frame(x, y = rpois(200, 0.2 + 3 * x))
  cases <- list(list(y ~ x, binomial("log"), bl), list(y ~ x, poisson("identity"), pid))
  for (cs in cases) {
    for (type in c("mean", "median", "ML")) {
      info <- paste(cs[[2]]$link, type)
      expect_silent(a <- brFit(cs[[1]], cs[[2]], cs[[3]], type = type))
      b <- brFit(cs[[1]], cs[[2]], cs[[3]], type = type, collapse = FALSE)
      expect_identical(a$patterns, 10L, info = info)
      expect_true(a$converged && cs[[2]]$validmu(fitted(a)), info = info)
      expect_equal(coef(a), coef(b), tolerance = 1e-8, info = info)
      expect_lt(scoreError(b, type), 1e-6)
    }
  }
  # glm needs a start here; ML from the default start is glm's estimate
  expect_equal(coef(brFit(y ~ x, binomial("log"), bl, type = "ML")),
               coef(glm(y ~ x, binomial("log"), bl, start = c(-1, 0),
                        control = glm.control(1e-12, 100))), tolerance = 1e-6)
})

test_that("separation: ML diverges as glm does; a correction of it is flagged", {
  sep <- data.frame(x = 1:10, y = as.numeric(1:10 > 5))
  expect_warning(ml <- brFit(y ~ x, binomial(), sep, type = "ML"),
                 "fitted probabilities numerically 0 or 1 occurred")
  expect_gt(abs(coef(ml)[[1]]), 100)
  # on the covariate patterns of the same rows, whose means are the rows'
  expect_warning(ml <- brFit(y ~ x, binomial(), sep[rep(1:10, 20), ], type = "ML"),
                 "fitted probabilities numerically 0 or 1 occurred")
  expect_identical(ml$patterns, 10L)
  expect_warning(expect_warning(brFit(y ~ x, binomial(), sep, type = "correction"),
                                "its bias correction has no meaning.*type = \"median\""),
                 "fitted probabilities numerically 0 or 1 occurred")
  expect_silent(brFit(y ~ x, binomial(), sep, type = "mean"))
  # all counts zero: the correction of a rate at 0 leaves the log link's range
  z <- data.frame(x = rep(0:3, 2), y = 0)
  for (f in list(y ~ x, y ~ 1))
    expect_error(suppressWarnings(brFit(f, poisson(), z, type = "correction")),
                 "bias-corrected estimate lies outside the family's range.*type = \"mean\"")
})

test_that("a model without coefficients is its offset's, and an exact fit converges, as with glm", {
  y <- c(0, 1, 1, 0, 1)
  yg <- c(1.2, 3.4, 0.7, 2.2)
  o <- c(1, 2, 1, 2)
  cases <- list(list(y ~ 0, binomial(), data.frame(y = y)),
                list(yg ~ 0 + offset(o), gaussian(), data.frame(yg = yg, o = o)),
                list(yg ~ 0 + offset(log(o)), Gamma("log"), data.frame(yg = yg, o = o)))
  for (cs in cases) {
    ref <- glm(cs[[1]], cs[[2]], cs[[3]])
    fit <- brFit(cs[[1]], cs[[2]], cs[[3]], type = "ML")
    info <- cs[[2]]$family
    expect_equal(fitted(fit), fitted(ref), info = info)
    expect_equal(deviance(fit), deviance(ref), info = info)
    expect_equal(residuals(fit, "deviance"), residuals(ref, "deviance"), info = info)
  }
  # the gaussian ML dispersion at the offset: RSS / n
  expect_equal(brFit(yg ~ 0 + offset(o), gaussian(), data.frame(yg, o), type = "ML")$dispersion,
               sum((yg - o)^2) / 4)

  # responses on the model's curve: a dispersion of rounding noise
  x <- 1:10 / 10
  exact <- list(list(exp(1 + 0.5 * x), gaussian("log"), c(1, 0.5)),
                list(1 / (2 + x), Gamma("inverse"), c(2, 1)),
                list(rep(3, 10), inverse.gaussian("log"), c(log(3), 0)))
  for (cs in exact) for (type in c("ML", "mean", "median")) {
    info <- paste(cs[[2]]$family, type)
    # (Gamma's aic() at a dispersion of 0 warns of NaNs, as under glm())
    warned <- character()
    fit <- withCallingHandlers(
      glm(cs[[1]] ~ x, cs[[2]], method = "biasReducedFit", type = type),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_false(any(grepl("converge", warned)), info = info)
    expect_true(fit$converged && fit$iter < 10, info = info)
    expect_equal(unname(coef(fit)), cs[[3]], tolerance = 1e-10, info = info)
  }
})

test_that("the step by its Cholesky factor is the QR's and plain R's; ill-conditioned columns take the QR", {
  X <- designMatrix(40, 4)
  sw <- seq(0.5, 1.5, length.out = 40)
  t <- sin(1:40)
  ah <- cos(1:40) / 4
  dw <- sin(1:40 / 3) / 3
  nearly <- X
  nearly[, 4] <- X[, 3] + 1e-5 * cos(1:40)
  # the plain-R Newton solve is of the normal equations: its own error
  # grows with the square of the condition
  for (case in list(list(X = X, chol = TRUE, tol = c(1e-9, 1e-8)),
                    list(X = nearly, chol = FALSE, tol = c(1e-7, 1e-3)))) {
    Xw <- sw * case$X
    h <- rowSums(qr.Q(qr(Xw))^2)
    b <- drop(qr.coef(qr(Xw), t + ah * h))
    for (qr in c(TRUE, FALSE)) {
      s <- .Call(Brolvane:::.native$brStep, case$X, sw, t, ah, NULL, 1e-11, dw, qr)
      expect_equal(s$coefficients, b, tolerance = case$tol[1])
      expect_equal(crossprod(s$R), crossprod(Xw), tolerance = 1e-12)
      expect_equal(s$newton, drop(solve(crossprod(Xw, (1 - dw) * Xw), crossprod(Xw, Xw %*% b))),
                   tolerance = case$tol[2])
      # the QR is returned where it was used, and only there
      expect_identical(is.null(s$qr), !qr && case$chol)
    }
  }
  expect_error(.Call(Brolvane:::.native$brStep, X, sw, t, ah, NULL, 1e-11, NULL, NA),
               "'qr' must be TRUE or FALSE")
  # many rows: the Cholesky step runs over several blocks of rows, the QR over
  # all of them at once; with the median's term and the Newton solve
  big <- designMatrix(3000, 20)
  swb <- 0.5 + (1:3000 %% 7) / 7
  args <- list(big, swb, sin(1:3000), cos(1:3000) / 4, sin(1:3000 / 5) / 10, 1e-11,
               cos(1:3000 / 3) / 3)
  byChol <- do.call(.Call, c(list(Brolvane:::.native$brStep), args, FALSE))
  byQR <- do.call(.Call, c(list(Brolvane:::.native$brStep), args, TRUE))
  expect_null(byChol$qr)
  for (part in c("coefficients", "newton"))
    expect_equal(byChol[[part]], byQR[[part]], tolerance = 1e-10)
})

test_that("the step's Newton solve is plain R's, and absent where it is not positive definite", {
  X <- designMatrix(30, 3)
  sw <- seq(0.5, 1.5, length.out = 30)
  t <- sin(1:30)
  zero <- numeric(30)
  for (d in list(cos(1:30) / 3, rep(0, 30), c(rep(-2, 15), rep(0.5, 15)))) {
    s <- .Call(Brolvane:::.native$brStep, X, sw, t, zero, NULL, 1e-11, d, FALSE)
    Xw <- sw * X
    b <- drop(qr.coef(qr(Xw), t))
    expect_equal(s$coefficients, b, tolerance = 1e-10)
    expect_equal(s$newton, drop(solve(crossprod(Xw, (1 - d) * Xw), crossprod(Xw, t))),
                 tolerance = 1e-10)
  }
  expect_null(.Call(Brolvane:::.native$brStep, X, sw, t, zero, NULL, 1e-11, rep(2, 30), FALSE)$newton)
  expect_null(.Call(Brolvane:::.native$brStep, X, sw, t, zero, NULL, 1e-11, NULL, TRUE)$newton)
  # dimensions that promise more than the data hold, as a crafted file gives them
  bytes <- serialize(matrix(1:6 + 0, 2L), NULL, xdr = TRUE)
  at <- grepRaw(writeBin(c(2L, 3L), raw(), endian = "big"), bytes, fixed = TRUE)
  bytes[at + 0:7] <- writeBin(c(30L, 3L), raw(), endian = "big")
  forged <- unserialize(bytes)
  expect_identical(dim(forged), c(30L, 3L))
  expect_error(.Call(Brolvane:::.native$brStep, forged, sw, t, zero, NULL, 1e-11, NULL, FALSE),
               "has 6 elements where its dimensions promise 90")
})

test_that("settings and input: glm's limits, glm's messages", {
  set.seed(4)
  d <- data.frame(x = rnorm(30), k = rpois(30, 2), g = rgamma(30, 2))
  # the null model is fitted with the same settings, and stops short too
  expect_warning(expect_warning(one <- brFit(g ~ x, Gamma("log"), d, maxit = 1), "did not converge"),
                 "null deviance did not converge")
  expect_false(one$converged)
  expect_true(is.finite(one$dispersion) && one$dispersion > 0)
  expect_true(all(is.finite(summary(one)$coefficients[, 2])))
  expect_identical(brFit(k ~ x, poisson(), d, maxit = 1e10)$control$maxit, 1e10)
  bad <- d
  bad$x[3] <- Inf
  expect_error(brFit(k ~ x, poisson(), bad), "NA/NaN/Inf in 'x'", fixed = TRUE)
  # rows that a fit would collapse to their patterns, one of them not finite
  xs <- cbind(1, rep(1:4, 50))
  yb <- rep(0:1, 100)
  for (v in c(NA, NaN, Inf, -Inf)) {
    xv <- xs
    xv[77, 2] <- v
    expect_error(biasReducedFit(xv, yb, family = binomial()), "NA/NaN/Inf in 'x'", fixed = TRUE)
  }
  expect_identical(biasReducedFit(xs, yb, family = binomial())$patterns, 4L)
  # with something else wrong too, x is still said first, and the offsets
  # next, as for rows checked one by one
  xv <- xs
  xv[3, 2] <- NA
  bad <- c(NA, numeric(199))
  orders <- list(
    list(xv, yb, binomial(), NULL, bad, NA, "in 'x'"),
    list(xv, yb, binomial(), rep(0, 200), NULL, NA, "in 'x'"),
    list(xv, rnorm(200), gaussian(), NULL, NULL, TRUE, "in 'x'"),
    list(xv, yb, binomial(), rep(1e308, 200), NULL, NA, "in 'x'"),
    list(xs, yb, poisson(), NULL, bad, TRUE, "in 'offset'"),
    list(xs, yb, binomial(), rep(0, 200), NULL, TRUE, "no row has a positive weight"))
  # (a message before the error is an error of its own)
  said <- function(m) stop("said: ", conditionMessage(m))
  for (cs in orders)
    expect_error(withCallingHandlers(biasReducedFit(cs[[1]], cs[[2]], family = cs[[3]],
                                                    weights = cs[[4]], offset = cs[[5]],
                                                    control = list(collapse = cs[[6]])),
                                     message = said),
                 cs[[7]], fixed = TRUE)
  d$o <- 0
  d$o[2] <- Inf
  expect_error(brFit(k ~ x + offset(o), poisson(), d), "NA/NaN/Inf in 'offset'", fixed = TRUE)
  aliases <- c(AS_mean = "mean", AS_median = "median", AS_mixed = "mixed", MPL_Jeffreys = "jeffreys")
  for (al in names(aliases)) {
    fit <- brFit(g ~ x, Gamma("log"), d, type = al)
    expect_identical(fit$type, unname(aliases[al]))
    expect_identical(coef(fit), coef(brFit(g ~ x, Gamma("log"), d, type = aliases[[al]])))
  }
})

test_that("the null deviance is that of the null model fitted with the same type", {
  set.seed(9)
  d <- data.frame(x = rnorm(40), t = runif(40, 1, 3))
  d$y <- rbinom(40, 1, plogis(0.5 + d$x))
  d$k <- rpois(40, d$t * exp(0.3 * d$x))
  d$g <- rgamma(40, 3, 3 / exp(0.2 + 0.4 * d$x))
  cases <- list(list(y ~ x, y ~ 1, binomial("probit")), list(k ~ x + offset(log(t)), k ~ 1 + offset(log(t)), poisson()),
                list(g ~ x, g ~ 1, Gamma("log")))
  for (cs in cases) for (type in c("mean", "median", "correction")) {
    fit <- brFit(cs[[1]], cs[[3]], d, type = type)
    null <- brFit(cs[[2]], cs[[3]], d, type = type)
    expect_equal(fit$null.deviance, deviance(null), tolerance = 1e-8, info = type)
    expect_identical(fit$df.null, null$df.residual)
    expect_equal(anova(fit)$`Resid. Dev`[1], deviance(null), tolerance = 1e-8)
  }
  # without an intercept, the offset alone
  fit <- brFit(k ~ 0 + x + offset(log(t)), poisson(), d)
  expect_equal(fit$null.deviance, sum(poisson()$dev.resids(d$k, d$t, 1)))
})

test_that("a relabelled link is recognised where links differ, not at one point", {
  relabelled <- poisson()
  relabelled$link <- "mylog"
  y <- rep(c(0, 1, 2), 20)
  # the bias of log(mean) of n Poisson counts, to first order
  expect_equal(unname(glmBias(glm(y ~ 1, relabelled))), -1 / (2 * 60 * 1))
  expect_equal(coef(brFit(y ~ 1, relabelled, data.frame(y))), coef(brFit(y ~ 1, poisson(), data.frame(y))))
})

test_that("weights whose pattern totals overflow fit on the rows", {
  set.seed(3)
  dp <- data.frame(x = factor(rep(1:3, 100)), k = rpois(300, 2), w = 1e307)
  expect_message(big <- brFit(k ~ x, poisson(), dp, weights = w), "fitting on the rows")
  expect_null(big$patterns)
  expect_true(big$converged)
  # that many replications leave no room for an adjustment: ML's estimate
  expect_equal(coef(big), coef(glm(k ~ x, poisson, dp)), tolerance = 1e-10)
})

test_that("every family, link, type and scale converges where glm does, to a root of its adjusted score", {
  set.seed(20261224)
  n <- 60
  base <- data.frame(x1 = runif(n), x2 = rnorm(n), w = sample(1:3, n, TRUE))
  lp <- 0.4 + 0.8 * base$x1 + 0.2 * base$x2
  pos <- 0.5 + base$x1 + 0.1 * abs(base$x2)
  draws <- list(
    binomial = function(mu) rbinom(n, 1, mu), poisson = function(mu) rpois(n, mu),
    gaussian = function(mu) mu + rnorm(n, sd = 0.3 * mean(mu)),
    Gamma = function(mu) rgamma(n, 5, 5 / mu),
    inverse.gaussian = function(mu) mu * rgamma(n, 30, 30)
  )
  cases <- list(
    list(binomial("logit"), plogis(lp - 0.4)), list(binomial("probit"), pnorm(lp - 0.6)),
    list(binomial("cloglog"), 1 - exp(-exp(lp - 0.8))), list(binomial("cauchit"), pcauchy(lp - 0.5)),
    list(binomial("log"), exp(-lp - 0.2)),
    list(poisson("log"), exp(lp)), list(poisson("sqrt"), pos^2), list(poisson("identity"), 2 * pos),
    list(gaussian("identity"), 3 * pos), list(gaussian("log"), exp(lp)), list(gaussian("inverse"), 1 / pos),
    list(Gamma("inverse"), 1 / pos), list(Gamma("log"), exp(lp)), list(Gamma("identity"), pos),
    list(inverse.gaussian("1/mu^2"), 1 / sqrt(pos)), list(inverse.gaussian("log"), exp(lp)),
    list(inverse.gaussian("inverse"), 1 / pos), list(inverse.gaussian("identity"), pos)
  )
  for (cs in cases) {
    fam <- cs[[1]]
    d <- base
    d$y <- draws[[fam$family]](cs[[2]])
    disp <- fam$family %in% c("gaussian", "Gamma", "inverse.gaussian")
    for (scale in c(1e-4, 1, 1e4)) for (weighted in c(FALSE, TRUE)) {
      ds <- d
      ds$x1 <- d$x1 * scale
      if (disp && fam$link %in% c("identity", "log"))
        ds$y <- d$y * scale
      ds$wt <- if (weighted) d$w else 1
      # the start glm needs for links whose default start can leave the range
      truth <- cs[[2]] * if (disp && fam$link %in% c("identity", "log")) scale else 1
      ml <- suppressWarnings(glm(y ~ x1 + x2, fam, ds, weights = wt, mustart = truth))
      if (!ml$converged)
        next
      # with the log link the Jeffreys penalty grows without bound as a
      # probability nears 1: its maximum lies on the boundary, no estimate
      types <- if (fam$link == "log" && fam$family == "binomial") c("ML", "mean", "median")
               else c("ML", "mean", "median", "jeffreys")
      for (type in types) {
        info <- sprintf("%s %s scale %g weighted %s %s", fam$family, fam$link, scale, weighted, type)
        fit <- brFit(y ~ x1 + x2, fam, ds, type = type, weights = wt)
        expect_true(fit$converged, info = info)
        expect_lt(scoreError(fit, type), 1e-6, label = info)
      }
    }
  }
})

test_that("the binomial and Poisson families' start is their own initialize's, errors and warnings too", {
  # the same family with an initialize that is not the standard one runs it in R
  own <- function(fam) {
    fam$initialize <- as.expression(c(quote(own <- TRUE), fam$initialize))
    fam
  }
  set.seed(12)
  X <- cbind(1, rnorm(12))
  w <- c(0, 2, 3, rep(1, 9))
  cases <- list(
    list("double y, zero weights", c(1, 0, 1, rbinom(9, 1, 0.5)) + 0, w, binomial()),
    list("integer y", c(1L, 0L, 1L, rbinom(9, 1, 0.5)), NULL, binomial("probit")),
    list("proportions of counts", c(0.5, 1 / 3, 2 / 3, rep(c(0, 1), length.out = 9)), c(2, 3, 3, rep(1, 9)),
         binomial()),
    list("counts", rpois(12, 3), w, poisson()),
    list("double counts", rpois(12, 3) + 0, NULL, poisson("sqrt"))
  )
  for (cs in cases) {
    args <- list(X, cs[[2]], weights = cs[[3]], control = list(collapse = FALSE))
    a <- do.call(biasReducedFit, c(args, family = list(cs[[4]])))
    b <- do.call(biasReducedFit, c(args, family = list(own(cs[[4]]))))
    for (part in c("coefficients", "y", "fitted.values", "prior.weights", "deviance", "aic",
                   "null.deviance", "iter"))
      expect_identical(a[[part]], b[[part]], info = paste(cs[[1]], part))
  }
  # what each initialize refuses or warns of, the same natively
  fails <- list(list(c(0.2, 1.5, rep(0, 10)), NULL, binomial()),
                list(c(-1, rpois(11, 2)), NULL, poisson()),
                list(c(0.3, rep(1, 11)), NULL, binomial()))
  for (cs in fails) {
    msg <- function(fam) tryCatch(biasReducedFit(X, cs[[1]], family = fam), error = conditionMessage,
                                  warning = conditionMessage)
    m <- msg(cs[[3]])
    expect_identical(m, msg(own(cs[[3]])))
    expect_false(is.list(m))
  }
})

test_that("a link with stats' code but not stats' names is recognised by what it computes", {
  ns <- asNamespace("Brolvane")
  probit <- binomial("probit")
  # the same code as stats' probit, reading another pnorm
  other <- probit
  env <- new.env(parent = globalenv())
  env$pnorm <- function(q, ...) stats::plogis(q)
  environment(other$linkinv) <- env
  # or a frame whose parent is stats, as stats' own frames are
  framed <- probit
  env <- new.env(parent = asNamespace("stats"))
  env$pnorm <- function(q, ...) stats::plogis(q)
  environment(framed$linkinv) <- env
  relabelled <- binomial("logit")
  relabelled$link <- "probit"
  # a variance with stats' code in a frame of stats that rebinds `*`
  rebound <- probit
  env <- new.env(parent = asNamespace("stats"))
  env$`*` <- function(e1, e2) base::`*`(1.5, base::`*`(e1, e2))
  environment(rebound$variance) <- env
  cases <- list(list(probit, c(1L, 2L)), list(other, NULL), list(framed, NULL),
                list(relabelled, c(1L, 1L)), list(rebound, NULL))
  for (cs in cases)
    expect_identical(ns$brNativeCodes(cs[[1]]), cs[[2]])
  # and the fit is of the link it computes
  set.seed(3)
  x <- rnorm(50)
  y <- rbinom(50, 1, plogis(x))
  X <- cbind(1, x)
  expect_equal(coef(biasReducedFit(X, y, family = framed, control = list(type = "ML"))),
               coef(glm.fit(X, y, family = framed, control = glm.control(epsilon = 1e-12))),
               tolerance = 1e-7)
})

test_that("the rows' native check and R's checks find the same faults, in glm.fit()'s order", {
  ns <- asNamespace("Brolvane")
  X <- cbind(1, 1:5)
  Xna <- cbind(1, c(1, NA, 3, 4, 5))
  ok <- rep(1, 5)
  zero <- rep(0, 5)
  cases <- list(
    list(X, ok, zero, 0L, NA),
    list(X, c(1, -1, 1, 1, 1), zero, 1L, "negative weights"),
    list(Xna, c(1, -1, 1, 1, 1), c(0, Inf, 0, 0, 0), 1L, "negative weights"),
    list(Xna, ok, c(0, Inf, 0, 0, 0), 2L, "in 'x'"),
    list(X * Inf, ok, zero, 2L, "in 'x'"),
    list(X, ok, c(0, NaN, 0, 0, 0), 3L, "in 'offset'"),
    # R's own checks where a weight is NA or a vector is not double
    list(X, c(NA, -1, 1, 1, 1), zero, NA_integer_, "negative weights"),
    list(X, c(1L, -1L, 1L, 1L, 1L), zero, NA_integer_, "negative weights"),
    list(matrix(1:10, 5), ok, zero, NA_integer_, NA),
    # what is not to be checked
    list(X, ok, NULL, 0L, NA),
    list(Xna, ok, NULL, 2L, "in 'x'"),
    list(NULL, c(1, -1, 1, 1, 1), zero, 1L, "negative weights"),
    list(Xna, NULL, NULL, 2L, "in 'x'"),
    list(NULL, NULL, NULL, 0L, NA))
  # x read in blocks: a fault in the first, in a later one, in the tail;
  # the largest finite values are finite
  big <- matrix(c(.Machine$double.xmax, -.Machine$double.xmax, 1e-310), 3000, 1)
  ones <- rep(1, 3000)
  for (at in c(1, 1500, 2049, 2999)) {
    for (v in c(NA, NaN, Inf, -Inf)) {
      b <- big
      b[at] <- v
      cases <- c(cases, list(list(b, ones, NULL, 2L, "in 'x'")))
    }
  }
  cases <- c(cases, list(list(big, ones, NULL, 0L, NA)))
  for (cs in cases) {
    expect_identical(.Call(ns$.native$brRowsCheck, cs[[1]], cs[[2]], cs[[3]]), cs[[4]])
    if (is.na(cs[[5]])) expect_silent(ns$brCheckRows(cs[[1]], cs[[2]], cs[[3]]))
    else expect_error(ns$brCheckRows(cs[[1]], cs[[2]], cs[[3]]), cs[[5]])
  }
})
