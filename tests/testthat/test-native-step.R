# The native step of the standard families against the iteration's R path:
# the same estimates, iterations and standard errors.

# expr evaluated with the native step's families unknown, so that every
# iteration takes the R path
# (stats' own families are recognised first by brStockCodes(), the others
# by brNativeCodes(): both unknown)
onRPath <- function(expr) {
  ns <- asNamespace("Brolvane")
  names <- c("brStockCodes", "brNativeCodes")
  kept <- mget(names, ns)
  for (nm in names) {
    unlockBinding(nm, ns)
    assign(nm, function(family) NULL, ns)
  }
  on.exit(for (nm in names) {
    assign(nm, kept[[nm]], ns)
    lockBinding(nm, ns)
  })
  stopifnot(is.null(ns$brFamily(stats::binomial())$codes))
  expr
}

test_that("every standard family, link and type fits natively as on the R path, to the glm object", {
  set.seed(8)
  n <- 120
  d <- data.frame(x1 = rnorm(n), x2 = runif(n), w = rep(c(1, 2, 3), 40))
  d$yb <- rbinom(n, 1, plogis(-0.3 + d$x1))
  d$yp <- rpois(n, exp(0.2 + 0.5 * d$x2))
  d$yg <- rgamma(n, 5, 5 / exp(0.5 + 0.3 * d$x1))
  cases <- list(
    list(yb ~ x1 + x2, binomial()), list(yb ~ x1 + x2, binomial("probit")),
    list(yb ~ x1 + x2, binomial("cauchit")), list(yb ~ x1 + x2, binomial("cloglog")),
    list(yp ~ x1 + x2, poisson()), list(yp ~ x2, poisson("sqrt")),
    list(yp + 1 ~ x2, poisson("identity")),
    list(yg ~ x1 + x2, gaussian()), list(yg ~ x1, gaussian("log")),
    list(yg ~ x2, gaussian("inverse")),
    list(yg ~ x1 + x2, Gamma()), list(yg ~ x1 + x2, Gamma("log")), list(yg ~ x2, Gamma("identity")),
    list(yg ~ x2, inverse.gaussian()), list(yg ~ x1, inverse.gaussian("log")),
    list(yg ~ x2, inverse.gaussian("inverse")), list(yg ~ x2, inverse.gaussian("identity")))
  for (cs in cases) {
    for (type in c("ML", "mean", "median", "mixed", "jeffreys")) {
      fit <- function() glm(cs[[1]], cs[[2]], d, weights = w, method = "biasReducedFit",
                            type = type, collapse = FALSE)
      native <- fit()
      plain <- onRPath(fit())
      info <- paste(cs[[2]]$family, cs[[2]]$link, type)
      expect_true(native$converged, info = info)
      expect_equal(coef(native), coef(plain), tolerance = 1e-10, info = info)
      expect_equal(native$iter, plain$iter, info = info)
      expect_equal(sqrt(diag(vcov(native))), sqrt(diag(vcov(plain))), tolerance = 1e-8,
                   info = info)
      # the glm object's rows, computed natively, are the family object's
      for (part in c("deviance", "aic", "null.deviance", "residuals", "fitted.values",
                     "weights"))
        expect_equal(native[[part]], plain[[part]], tolerance = 1e-9, info = paste(info, part))
    }
  }
  # a link the native step does not know stays on the R path, and fits
  pw <- glm(yp ~ x2, poisson(power(1 / 3)), d, method = "biasReducedFit")
  expect_null(Brolvane:::brNativeCodes(pw$family))
  expect_true(pw$converged)
})

test_that("the native loop and the traced R loop agree at the edges", {
  # trace = TRUE runs the iteration in R, on the same native steps
  sep <- data.frame(x = 1:10, y = as.numeric(1:10 > 5), w = c(0, rep(1, 9)),
                    o = seq(-1, 1, length.out = 10))
  set.seed(3)
  g <- data.frame(x = rnorm(30), z = runif(30))
  g$y <- rgamma(30, 2, 2 / exp(1 + g$x))
  g$k <- rpois(30, exp(g$z))
  g$k[1:3] <- 0
  # from coefficients, the first state is still of the whole working
  # response, without Newton's step
  set.seed(1)
  h <- data.frame(x = rnorm(60), w = sample(0:3, 60, TRUE))
  h$y <- rbinom(60, 1, plogis(0.5 + h$x))
  b1 <- coef(glm(y ~ x, binomial("cloglog"), h, weights = w, method = "biasReducedFit"))
  b2 <- coef(glm(y ~ x, binomial("probit"), h, weights = w, method = "biasReducedFit",
                 type = "jeffreys"))
  cases <- list(
    start_cloglog = quote(glm(y ~ x, binomial("cloglog"), h, weights = w, start = b1,
                              type = "correction")),
    start_probit = quote(glm(y ~ x, binomial("probit"), h, weights = w, start = 0.9 * b2,
                             type = "jeffreys")),
    ml_separated = quote(glm(y ~ x, binomial, sep, type = "ML")),
    median_separated = quote(glm(y ~ x, binomial, sep, type = "median")),
    zero_weight = quote(glm(y ~ x, binomial, sep, weights = w)),
    offset_jeffreys = quote(glm(y ~ x, binomial, sep, offset = o, type = "jeffreys")),
    maxit_2 = quote(glm(y ~ x, binomial, sep, maxit = 2)),
    gamma_maxit_3 = quote(glm(y ~ x, Gamma("log"), g, maxit = 3)),
    gamma_mixed = quote(glm(y ~ x + z, Gamma("inverse"), g, type = "mixed")),
    ig_jeffreys = quote(glm(y ~ x, inverse.gaussian("log"), g, type = "jeffreys")),
    poisson_identity = quote(glm(k ~ z, poisson("identity"), g, start = c(1, 1))),
    cauchit_separated = quote(glm(y ~ x, binomial("cauchit"), sep)),
    aliased = quote(glm(y ~ x + I(2 * x), binomial, sep)),
    saturated = quote(glm(y ~ x, gaussian, g[1:2, ])))
  for (nm in names(cases)) {
    cl <- cases[[nm]]
    cl$method <- "biasReducedFit"
    native <- suppressWarnings(eval(cl))
    cl$trace <- TRUE
    capture.output(plain <- suppressWarnings(eval(cl)))
    expect_identical(native$iter, plain$iter, info = nm)
    expect_identical(native$converged, plain$converged, info = nm)
    expect_equal(coef(native), coef(plain), tolerance = 1e-12, info = nm)
    expect_equal(native$dispersion, plain$dispersion, tolerance = 1e-12, info = nm)
  }
})

test_that("a constrained fit from an invalid start is refused, as on the R path", {
  set.seed(2)
  d <- data.frame(x = rnorm(40), z = runif(40), w = sample(0:2, 40, TRUE))
  d$y <- rgamma(40, 2, 2 / exp(0.3 + 0.2 * d$x))
  fit <- glm(y ~ x + z, Gamma("inverse"), d, weights = w, method = "biasReducedFit")
  rd <- Brolvane:::brRefitData(fit)
  # a slope that makes one row's linear predictor negative
  b <- replace(rd$beta, 2L, -0.2723502)
  eta <- drop(rd$d$x %*% b)
  expect_equal(sum(eta <= 0), 1)
  expect_error(Brolvane:::brIterate(rd$d$x, rd$d$y, rd$d$weights, rd$d$offset, eta, b, rd$family,
                                    rd$fam, rd$control, rd$tol, "mean", TRUE, 2L),
               "cannot find valid starting values")
  wd <- as.double(rd$d$weights)
  mt <- Brolvane:::brWeightTable(wd[wd > 0])
  expect_error(.Call(Brolvane:::.native$brLoop, rd$d$x, as.double(rd$d$y), wd,
                     as.double(rd$d$offset), rd$fam$codes, 1L, 0.5, b, eta, 0, c(1e-10, 100),
                     1e-11, FALSE, 2L, NULL, .Call(Brolvane:::.native$brFamilyScratch, 40L),
                     list(as.double(mt$m), as.double(mt$k), as.double(mt$n), NA_real_)),
               "cannot find valid starting values")
})

test_that("constrained fits take the same steps natively as on the R path", {
  # score intervals: every end a root search over fits with a coefficient held
  set.seed(9)
  d <- data.frame(x = rnorm(40), z = runif(40))
  d$y <- rbinom(40, 1, plogis(0.5 + d$x))
  d$k <- rpois(40, exp(0.3 + d$z))
  d$g <- rgamma(40, 4, 4 / exp(0.2 + 0.5 * d$x))
  for (cs in list(list(y ~ x + z, binomial(), "mean"), list(y ~ x, binomial("probit"), "median"),
                  list(k ~ z + x, poisson(), "median"), list(k ~ z, poisson("sqrt"), "mean"),
                  list(g ~ x + z, Gamma("log"), "mean"), list(g ~ x, gaussian("log"), "median"),
                  list(g ~ x, inverse.gaussian("log"), "mean"))) {
    fit <- glm(cs[[1]], cs[[2]], d, method = "biasReducedFit", type = cs[[3]])
    info <- paste(cs[[2]]$family, cs[[2]]$link, cs[[3]])
    expect_equal(confint(fit, method = "score"), onRPath(confint(fit, method = "score")),
                 tolerance = 1e-8, info = info)
  }
})

test_that("the native step is brStep on the working quantities computed in plain R", {
  set.seed(4)
  X <- cbind(1, rnorm(25), runif(25))
  eta <- drop(X %*% c(0.2, 0.4, -0.3))
  y <- rgamma(25, 3, 3 / exp(eta))
  m <- rep(c(1, 2), length.out = 25)
  fam <- Gamma("log")
  mu <- exp(eta)
  w <- m  # mu' = mu and V = mu^2
  sw <- sqrt(w)
  phi <- 0.4
  # mu'' = mu and V' = 2 mu: the mean term mu'' / (2 mu') is 1/2, the median's
  # mu' V' / (6 V) - mu'' / (2 mu') is -1/6
  for (type in 1:2) {
    got <- .Call(Brolvane:::.native$brFamilyStep, X, y, m, eta, numeric(25), c(4L, 6L),
                 as.integer(type), 0.5, phi, FALSE, TRUE, 1e-11, FALSE, NULL)
    ref <- .Call(Brolvane:::.native$brStep, X, sw, sw * (y - mu) / mu, phi * 0.5 / sw,
                 if (type == 2) phi * (-1 / 6) / sw, 1e-11, (y - mu) * (1 / mu - 2 / mu), FALSE)
    expect_equal(got$step$coefficients, ref$coefficients, tolerance = 1e-12)
    expect_equal(got$step$newton, ref$newton, tolerance = 1e-12)
    expect_equal(got$w, w)
    expect_equal(got$resid, sqrt(sum(w * ((y - mu) / mu)^2)))
  }
  expect_error(.Call(Brolvane:::.native$brFamilyStep, X, y, m, eta, numeric(25), c(6L, 1L), 1L,
                     0.5, phi, FALSE, TRUE, 1e-11, FALSE, NULL), "'codes' must give a known family")
  expect_error(.Call(Brolvane:::.native$brFamilyStep, X, y[-1], m, eta, numeric(25), c(4L, 6L),
                     1L, 0.5, phi, FALSE, TRUE, 1e-11, FALSE, NULL), "'y' must be a double vector")
})

test_that("a fit's scratch, the weights of a state and a start's check agree with a plain step", {
  set.seed(5)
  X <- cbind(1, rnorm(30), runif(30))
  m <- rep(c(1, 3), 15)
  eta <- drop(X %*% c(-0.2, 0.5, 1))
  y <- rbinom(30, m, plogis(eta)) / m
  nat <- Brolvane:::.native
  step <- function(scratch, type = 2L)
    .Call(nat$brFamilyStep, X, y, m, eta, numeric(30), c(1L, 2L), type, 0.5, 1, FALSE, TRUE,
          1e-11, FALSE, scratch)
  sc <- .Call(nat$brFamilyScratch, 30L)
  plain <- step(NULL)
  # the scratch is written over by each step: a median step, then a mean one
  expect_identical(step(sc)$step, plain$step)
  expect_identical(step(sc, 1L)$step, step(NULL, 1L)$step)
  expect_null(step(sc)$w)
  wk <- .Call(nat$brFamilyWeights, eta, m, c(1L, 2L))
  expect_identical(wk[c("w", "ok")], plain[c("w", "ok")])
  expect_error(step(.Call(nat$brFamilyScratch, 29L)), "'scratch' must be the scratch of a fit")
  expect_error(step(new.env()), "'scratch' must be the scratch of a fit")
  # a start's linear predictor checked as an iterate's, without X beta
  b <- c(-0.2, 0.5, 1)
  at <- .Call(nat$brFamilyEta, X, b, numeric(30), y, m, c(1L, 2L), TRUE)
  start <- .Call(nat$brFamilyEta, X, NULL, at$eta, y, m, c(1L, 2L), TRUE)
  expect_null(start$eta)
  expect_identical(start[c("valid", "qsum")], at[c("valid", "qsum")])
  expect_false(.Call(nat$brFamilyEta, X, NULL, c(Inf, at$eta[-1]), y, m, c(1L, 2L), TRUE)$valid)
  # without an adjustment the QR needs no Q: the same factorisation and effects
  sw <- sqrt(plain$w)
  none <- .Call(nat$brStep, X, sw, sw * y, NULL, NULL, 1e-11, NULL, TRUE)
  zero <- .Call(nat$brStep, X, sw, sw * y, numeric(30), NULL, 1e-11, NULL, TRUE)
  expect_equal(none[c("coefficients", "qr", "qraux", "effects")],
               zero[c("coefficients", "qr", "qraux", "effects")], tolerance = 1e-13)
  expect_equal(none$coefficients, unname(lm.wfit(X, y, plain$w)$coefficients), tolerance = 1e-12)
  expect_error(.Call(nat$brStep, X, sw, sw * y, NULL, numeric(30), 1e-11, NULL, TRUE),
               "'vm' needs 'ah'")
})

test_that("links stay finite far into their tails", {
  # cloglog's mu'' is 0 * Inf in floating point beyond eta = 709.78
  d <- data.frame(x = c(-5:4, 2000), y = c(rep(0, 5), rep(1, 6)))
  fit <- function() {
    expect_warning(f <- glm(y ~ x, binomial("cloglog"), d, method = "biasReducedFit"),
                   "fitted probabilities numerically 0 or 1")
    f
  }
  far <- fit()
  d$x[11] <- 300
  near <- fit()
  expect_equal(coef(far), coef(near), tolerance = 1e-8)
  expect_equal(Brolvane:::linkMuSecond("cloglog", c(800, 1e5)), c(0, 0))
})

test_that("the rows of covariate patterns get the pieces of their own rows, bit for bit", {
  nat <- Brolvane:::.native
  set.seed(21)
  n <- 200
  g <- sample(1:7, n, TRUE)
  etaG <- c(-2, -0.5, 0, 0.3, 1, 2.5, 40)
  eta <- etaG[g]
  # a row off its pattern's linear predictor is computed on its own
  eta[5] <- eta[5] + 0.25
  m <- rep(1, n)
  m[1:10] <- 3
  cases <- list(
    list("binomial logit", c(1L, 1L), rbinom(n, 1, 0.4) + 0),
    list("binomial, proportions of trials", c(1L, 2L), c(rbinom(10, 3, 0.5) / 3, rbinom(n - 10, 1, 0.5))),
    list("poisson log", c(2L, 6L), rpois(n, 1) + 0),
    list("gaussian", c(3L, 5L), rnorm(n)),
    list("Gamma log", c(4L, 6L), rgamma(n, 2))
  )
  for (cs in cases) {
    e <- if (cs[[2]][1] == 4L) eta / 10 else eta
    w <- runif(n, 0.5, 2)
    mm <- if (cs[[2]][1] == 1L) m else w
    for (full in c(TRUE, FALSE)) {
      plain <- .Call(nat$glmRows, e, cs[[3]], w, mm, cs[[2]], full)
      grouped <- .Call(nat$glmPatternRows, e, cs[[3]], w, mm, cs[[2]], full, g)
      expect_identical(grouped, plain, info = paste(cs[[1]], full))
    }
  }
  expect_error(.Call(nat$glmPatternRows, eta, rep(0, n), rep(1, n), rep(1, n), c(1L, 1L), TRUE,
                     replace(g, 3, 0L)), "numbered from 1")
})

test_that("an invalid start is refused as glm.fit refuses it, naming no internal call", {
  X <- cbind(1, 1:6)
  y <- c(0, 1, 0, 1, 1, 1)
  for (collapse in c(FALSE, TRUE)) {
    e <- tryCatch(biasReducedFit(X, y, family = binomial("log"), etastart = rep(1, 6),
                                 control = list(collapse = collapse)), error = identity)
    expect_identical(conditionMessage(e), "cannot find valid starting values: please specify some")
    expect_null(conditionCall(e))
  }
})

test_that("the Cholesky step's sums over blocks of rows are those of plain R on awkward shapes", {
  # p = 1, p odd and even, n below one strip of rows, n not a multiple of the
  # block of rows (32768 / p), rows of zero weight
  cases <- list(c(n = 1, p = 1), c(n = 7, p = 1), c(n = 5, p = 3), c(n = 63, p = 5),
                c(n = 64, p = 2), c(n = 77, p = 8), c(n = 70001, p = 1), c(n = 25001, p = 3),
                c(n = 3000, p = 11), c(n = 1237, p = 40), c(n = 600, p = 64))
  set.seed(31)
  for (cs in cases) {
    n <- cs[["n"]]
    p <- cs[["p"]]
    info <- sprintf("n = %d, p = %d", n, p)
    X <- matrix(rnorm(n * p), n, p)
    sw <- runif(n, 0.2, 2)
    if (n > 2 * p)
      sw[sample(n, n %/% 4)] <- 0
    t <- rnorm(n)
    ah <- rnorm(n)
    vm <- runif(n)
    dw <- runif(n, 0, 0.3)
    Xw <- sw * X
    q <- qr(Xw)
    Q <- qr.Q(q)
    h <- rowSums(Q^2)
    C <- chol2inv(qr.R(q))
    G <- Xw %*% C
    base <- qr.coef(q, t + ah * h)
    median <- base + colSums(vm * G^3) / diag(C)
    XtX <- crossprod(Xw)
    newton <- solve(crossprod(Xw, (1 - dw) * Xw), XtX %*% median)
    for (qrPath in c(FALSE, TRUE)) {
      how <- paste(info, if (qrPath) "QR" else "Cholesky")
      plain <- .Call(Brolvane:::.native$brStep, X, sw, t, ah, NULL, 1e-11, NULL, qrPath)
      full <- .Call(Brolvane:::.native$brStep, X, sw, t, ah, vm, 1e-11, dw, qrPath)
      # the Cholesky step is taken wherever it is asked for on these shapes
      expect_equal(is.null(plain$qr), !qrPath, info = how)
      expect_equal(crossprod(plain$R), XtX, tolerance = 1e-12, info = how)
      if (!qrPath)
        expect_equal(plain$R, chol(XtX), tolerance = 1e-12, info = how)
      expect_equal(plain$coefficients, base, tolerance = 1e-10, info = how)
      expect_equal(full$coefficients, median, tolerance = 1e-10, info = how)
      expect_equal(full$newton, drop(newton), tolerance = 1e-10, info = how)
    }
  }
})

test_that("the glm object's rows, null deviance and QR in one call are those of the separate engines", {
  ns <- asNamespace("Brolvane")
  nat <- ns$.native
  set.seed(12)
  n <- 70L
  X <- cbind(1, rnorm(n), runif(n))
  colnames(X) <- c("(Intercept)", "a", "b")
  off <- runif(n, -0.3, 0.3)
  w <- sample(c(1, 2, 5), n, TRUE)
  cases <- list(
    list(codes = c(1L, 1L), eta = off + drop(X %*% c(-0.2, 0.8, 0.5)), y = rbinom(n, 1, 0.4) + 0),
    list(codes = c(2L, 6L), eta = off + drop(X %*% c(0.3, 0.2, -0.4)), y = rpois(n, 2) + 0),
    list(codes = c(4L, 6L), eta = off + drop(X %*% c(0.3, 0.2, -0.4)), y = rgamma(n, 3, 3)))
  for (cs in cases) {
    info <- paste(cs$codes, collapse = "/")
    ww <- w * runif(n, 0.5, 1.5)
    for (b0 in list(NULL, 0.37)) {
      for (nm in list(colnames(X), NULL)) {
        got <- .Call(nat$glmObjectRows, X, cs$eta, cs$y, w, w, off, b0, cs$codes, ww, 1e-11, nm)
        rows <- .Call(nat$glmRows, cs$eta, cs$y, w, w, cs$codes, TRUE)
        for (part in c("mu", "residuals", "deviance", "aic"))
          expect_identical(got[[part]], rows[[part]], info = paste(info, part))
        if (is.null(b0)) expect_null(got$null.deviance)
        else expect_identical(got$null.deviance,
                              .Call(nat$glmRows, off + b0, cs$y, w, w, cs$codes, FALSE)$deviance,
                              info = info)
        sw <- sqrt(ww)
        want <- .Call(nat$brStep, X, sw, sw * (cs$eta - off + rows$residuals), NULL, NULL, 1e-11,
                      NULL, TRUE)
        eff <- want$effects
        names(eff) <- c(if (is.null(nm)) rep("", 3) else nm, rep("", n - 3))
        want$effects <- eff
        expect_identical(got$qr, want, info = info)
        # and R's own QR of the weighted columns
        expect_equal(abs(diag(got$qr$R)), abs(diag(qr.R(qr(sw * X)))), tolerance = 1e-12)
      }
    }
  }
  expect_error(.Call(nat$glmObjectRows, X, cases[[1]]$eta, cases[[1]]$y, w, w, off, c(1, 2),
                     c(1L, 1L), w, 1e-11, NULL), "'beta0'")
  expect_error(.Call(nat$glmObjectRows, X, cases[[1]]$eta, cases[[1]]$y, w, w, off, NULL,
                     c(1L, 1L), w, 1e-11, "a"), "'xnames'")
  # rank deficient at tol: no QR
  Xd <- cbind(X, X[, 2])
  expect_null(.Call(nat$glmObjectRows, Xd, cases[[1]]$eta, cases[[1]]$y, w, w, off, NULL,
                    c(1L, 1L), w, 1e-7, NULL)$qr)
})

test_that("a point's validity is the family's, with or without its deviance, at the links' edges", {
  nat <- Brolvane:::.native
  # where the logit's clamp and exp()'s overflow lie, and beyond
  etas <- c(-Inf, -1e308, -746, -710, -709.79, -709, -37, -36.7, -30.5, -30, 0, 0.5, 30,
            30.5, 36.7, 37, 709, 709.78, 709.79, 710, 1e308, Inf, NaN)
  fams <- list(binomial(), binomial("log"), poisson(), Gamma("log"), gaussian("log"),
               inverse.gaussian("log"), poisson("identity"), binomial("cloglog"))
  for (fam in fams) {
    codes <- Brolvane:::brNativeCodes(fam)
    for (e in etas) {
      mu <- suppressWarnings(fam$linkinv(e))
      want <- is.finite(e) && is.finite(mu) && fam$valideta(e) && fam$validmu(mu)
      lab <- sprintf("%s(%s) at eta = %s", fam$family, fam$link, format(e, digits = 17))
      for (disp in c(FALSE, TRUE))
        expect_identical(.Call(nat$brFamilyEta, matrix(1), NULL, e, 1, 1, codes, disp)$valid,
                         want, label = lab)
    }
  }
})

test_that("a native fit on the rows makes the glm object brGlmObject() makes of it, bit for bit", {
  set.seed(31)
  n <- 90
  X <- cbind(1, x1 = rnorm(n), x2 = runif(n))
  yb <- rbinom(n, 1, plogis(-0.4 + X[, 2]))
  yp <- rpois(n, exp(0.3 + 0.5 * X[, 3]))
  named <- X
  colnames(named) <- c("(Intercept)", "x1", "x2")
  unnamed <- unname(X)
  case <- function(x, y, family, control = list(), weights = NULL, offset = NULL,
                   intercept = TRUE, native = TRUE)
    list(x = x, y = y, family = family, control = control, weights = weights, offset = offset,
         intercept = intercept, native = native)
  cases <- list(
    case(named, yb, binomial()), case(unnamed, yb, binomial(), list(type = "median")),
    case(named, setNames(yb, paste0("r", 1:n)), binomial("probit"), list(type = "jeffreys")),
    case(named, yp, poisson(), list(type = "ML")), case(unnamed, as.integer(yp), poisson()),
    case(named, yb, binomial(), list(collapse = FALSE), rep(1:3, 30), rnorm(n, sd = 0.1)),
    # the null model is the model itself, or the offset alone
    case(named[, 1, drop = FALSE], yb, binomial(), list(collapse = FALSE)),
    case(named[, 2:3], yp, poisson(), intercept = FALSE),
    # a row without weight: brGlmObject() sets it apart
    case(named, yb, binomial(), list(collapse = FALSE), rep(0:1, c(1, n - 1)), native = FALSE)
  )
  ns <- asNamespace("Brolvane")
  # brRowsObject() replaced: by one that says whether it made the object,
  # or by one that leaves it to brGlmObject()
  swap <- function(f, expr) {
    kept <- ns$brRowsObject
    unlockBinding("brRowsObject", ns)
    assign("brRowsObject", f(kept), ns)
    on.exit({
      assign("brRowsObject", kept, ns)
      lockBinding("brRowsObject", ns)
    })
    expr
  }
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    fit <- function() biasReducedFit(cs$x, cs$y, weights = cs$weights, offset = cs$offset,
                                     family = cs$family, control = cs$control,
                                     intercept = cs$intercept)
    made <- FALSE
    quick <- swap(function(f) function(...) {
      out <- f(...)
      made <<- !is.null(out)
      out
    }, fit())
    expect_identical(made, cs$native, info = paste("case", i))
    expect_identical(quick, swap(function(f) function(...) NULL, fit()), info = paste("case", i))
  }
})

test_that("the native loop sums the start's means as the null model's start sums them", {
  ns <- asNamespace("Brolvane")
  nat <- ns$.native
  set.seed(32)
  n <- 70L
  X <- cbind(1, rnorm(n))
  w <- c(0, rep(c(1, 2.5), length.out = n - 1))
  o <- rep(0, n)
  for (cs in list(list(c(1L, 1L), as.double(rbinom(n, 1, 0.4)), binomial()),
                  list(c(2L, 6L), as.double(rpois(n, 3)), poisson()),
                  list(c(1L, 2L), as.double(rbinom(n, 1, 0.6)), binomial("probit")))) {
    eta0 <- cs[[3]]$linkfun(if (cs[[1]][1] == 1L) (cs[[2]] + 0.5) / 2 else cs[[2]] + 0.1)
    res <- .Call(nat$brLoop, X, cs[[2]], w, o, cs[[1]], 1L, 0.5, NULL, eta0, 0, c(1e-8, 100),
                 1e-11, cs[[1]][2] != 1L && cs[[1]][2] != 6L, NULL, NULL,
                 ns$brLoopScratch(n)$ptr, NULL)
    tot <- .Call(nat$patternTotals, NULL, 1L, w, cs[[2]], NULL, NULL)
    expect_identical(res$mu.sum / tot$weights,
                     .Call(nat$patternMeanTotals, NULL, 1L, w, eta0, cs[[1]])$y)
    expect_equal(res$mu.sum, sum(w * cs[[3]]$linkinv(eta0)), tolerance = 1e-14)
  }
})
