# Profile penalised-likelihood and adjusted-score intervals and tests,
# against the penalised likelihood maximised by optim() and the adjusted
# score evaluated in plain R.

# l + a log|X'WX| for binomial (logit) or Poisson (log) data, in plain R
penalisedLogLik <- function(beta, X, y, m, family, a = 1 / 2) {
  eta <- drop(X %*% beta)
  if (family == "binomial") {
    l <- sum(m * (y * plogis(eta, log.p = TRUE) + (1 - y) * plogis(-eta, log.p = TRUE)))
    w <- m * exp(plogis(eta, log.p = TRUE) + plogis(-eta, log.p = TRUE))
  } else {
    mu <- exp(eta)
    l <- sum(m * (y * eta - mu))
    w <- m * mu
  }
  l + a * as.numeric(determinant(crossprod(X * sqrt(w)))$modulus)
}

# max of l* over the coefficients other than j, with beta_j = b, from the
# other coefficients of start
profileMax <- function(b, j, X, y, m, family, start, a = 1 / 2) {
  f <- function(th) {
    beta <- numeric(ncol(X))
    beta[j] <- b
    beta[-j] <- th
    -penalisedLogLik(beta, X, y, m, family, a)
  }
  o <- optim(start[-j], f, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
  beta <- start
  beta[-j] <- o$par
  list(value = -o$value, beta = beta)
}

# the profile interval's ends in plain R: optim() inside uniroot(), each
# optim() from the optimum of the step before, walking out by standard errors
profileEnds <- function(fit, j, level = 0.95, a = 1 / 2) {
  X <- model.matrix(fit)
  fam <- fit$family$family
  top <- penalisedLogLik(coef(fit), X, fit$y, fit$prior.weights, fam, a)
  g <- function(b, start) {
    o <- profileMax(b, j, X, fit$y, fit$prior.weights, fam, start, a)
    list(g = 2 * (top - o$value) - qchisq(level, 1), beta = o$beta)
  }
  b <- coef(fit)[j]
  se <- sqrt(diag(vcov(fit)))[j]
  vapply(c(-1, 1), function(s) {
    inner <- list(b = b, beta = coef(fit))
    repeat {
      far <- inner$b + s * se / 2
      o <- g(far, inner$beta)
      if (o$g >= 0)
        break
      inner <- list(b = far, beta = o$beta)
    }
    uniroot(function(v) g(v, inner$beta)$g, sort(c(inner$b, far)), tol = 1e-10)$root
  }, 0)
}

# a binomial group whose responses are all 1, and a Poisson group of zeros
separatedGroups <- function() {
  set.seed(11)
  g <- factor(rep(c("a", "b", "c"), c(12, 10, 8)))
  x <- round(rnorm(30), 2)
  yb <- rbinom(30, 1, plogis(-0.3 + 0.8 * x))
  yb[g == "c"] <- 1
  yp <- rpois(30, exp(0.4 + 0.5 * x))
  yp[g == "b"] <- 0
  data.frame(g, x, yb, yp)
}

test_that("profile penalised-likelihood intervals are plain R's, finite under separation", {
  d <- separatedGroups()
  cases <- list(
    list(f = yb ~ g + x, family = binomial(), type = "mean", a = 1 / 2),
    list(f = yp ~ g + x, family = poisson(), type = "mean", a = 1 / 2),
    list(f = yb ~ g + x, family = binomial(), type = "jeffreys", a = 1 / 3),
    list(f = yp ~ g + x, family = poisson(), type = "ML", a = 0))
  for (cs in cases) {
    # maximum likelihood sends the separated group's rate to 0
    fitIt <- function() glm(cs$f, family = cs$family, data = d, method = "biasReducedFit",
                            type = cs$type, a = if (cs$type == "jeffreys") cs$a else 1 / 2)
    if (cs$type == "ML") expect_warning(fit <- fitIt(), "rates numerically 0") else fit <- fitIt()
    if (cs$type != "ML") {
      # the penalised log-likelihood at the estimate is l*
      expect_equal(fit$penalised.loglik,
                   penalisedLogLik(coef(fit), model.matrix(fit), fit$y, fit$prior.weights,
                                   cs$family$family, cs$a) +
                     if (cs$family$family == "binomial") 0
                     else -sum(lgamma(fit$y + 1)), tolerance = 1e-8)
      ci <- confint(fit, c("gc", "x"))
      expect_true(all(is.finite(ci)))
      for (j in c("gc", "x"))
        expect_equal(unname(ci[j, ]), profileEnds(fit, match(j, names(coef(fit))), a = cs$a),
                     tolerance = 1e-5)
    } else {
      # maximum likelihood: the ordinary profile likelihood, which the
      # separated group sends to -Inf on one side
      ci <- confint(fit, "x", level = 0.9)
      expect_equal(unname(ci[1, ]), profileEnds(fit, 4L, 0.9, a = 0), tolerance = 1e-5)
    }
  }
  # complete separation: both ends finite, the Wald interval symmetric
  sep <- data.frame(x = 1:10, y = as.numeric(1:10 > 5))
  fit <- glm(y ~ x, family = binomial, data = sep, method = "biasReducedFit")
  ci <- confint(fit)
  expect_true(all(is.finite(ci)))
  expect_equal(unname(ci["x", ]), profileEnds(fit, 2L), tolerance = 1e-5)
  wald <- confint(fit, method = "wald")
  expect_equal(mean(wald["x", ]), unname(coef(fit)["x"]))
  expect_gt(ci["x", 2] - coef(fit)["x"], coef(fit)["x"] - ci["x", 1])
})

test_that("with a dispersion, profile intervals maximise over it too, as optim() in plain R does", {
  clot <- data.frame(u = c(5, 10, 15, 20, 30, 40, 60, 80, 100, 7, 12, 25),
                     y = c(118, 58, 42, 35, 27, 25, 21, 19, 18, 90, 50, 30))
  X <- cbind(1, log(clot$u))
  n <- nrow(X)
  # the Gamma log-likelihood and its information: X'WX / phi for the
  # coefficients (W = 1 with the log link), n (psi'(1 / phi) / phi^4 - 1 / phi^3)
  # for the dispersion
  lstar <- function(beta, phi, a) {
    mu <- exp(drop(X %*% beta))
    sum(dgamma(clot$y, shape = 1 / phi, scale = mu * phi, log = TRUE)) +
      a * (as.numeric(determinant(crossprod(X) / phi)$modulus) +
             log(n * (trigamma(1 / phi) / phi^4 - 1 / phi^3)))
  }
  for (cs in list(list(type = "ML", a = 0), list(type = "jeffreys", a = 1 / 2))) {
    fit <- glm(y ~ log(u), Gamma("log"), clot, method = "biasReducedFit", type = cs$type)
    top <- lstar(coef(fit), fit$dispersion, cs$a)
    expect_equal(fit$penalised.loglik, top, tolerance = 1e-8)
    prof <- function(b) {
      o <- optim(c(coef(fit)[1], log(fit$dispersion)),
                 function(th) -lstar(c(th[1], b), exp(th[2]), cs$a), method = "BFGS",
                 control = list(reltol = 1e-14))
      2 * (top + o$value) - qchisq(0.95, 1)
    }
    se <- sqrt(vcov(fit)[2, 2])
    ends <- c(uniroot(prof, coef(fit)[2] - c(4, 0.5) * se, tol = 1e-10)$root,
              uniroot(prof, coef(fit)[2] + c(0.5, 4) * se, tol = 1e-10)$root)
    expect_equal(unname(confint(fit, "log(u)")[1, ]), ends, tolerance = 1e-5, info = cs$type)
  }
})

test_that("adjusted-score intervals: at each end the plain-R adjusted score leaves only its own component, at the quantile", {
  d <- separatedGroups()
  clot <- data.frame(u = c(5, 10, 15, 20, 30, 40, 60, 80, 100),
                     y = c(118, 58, 42, 35, 27, 25, 21, 19, 18))
  cases <- list(
    list(fit = glm(yb ~ g + x, binomial, d, method = "biasReducedFit", type = "median"),
         type = "median", parm = "x"),
    list(fit = glm(yb ~ g + x, binomial("probit"), d, method = "biasReducedFit"),
         type = "mean", parm = "x"),
    list(fit = glm(y ~ log(u), Gamma("log"), clot, method = "biasReducedFit"),
         type = "mean", parm = "log(u)"))
  for (cs in cases) {
    fit <- cs$fit
    ci <- confint(fit, cs$parm, level = 0.9)
    expect_true(all(is.finite(ci)))
    j <- match(cs$parm, names(coef(fit)))
    rd <- Brolvane:::brRefitData(fit)
    for (b in ci[1, ]) {
      con <- Brolvane:::brConstrainedFit(rd, j, b, coef(fit))
      at <- fit
      at$coefficients <- setNames(con$beta, names(coef(fit)))
      if (!is.null(fit$dispersion))
        at$dispersion <- con$phi
      U <- adjustedScore(at, cs$type)
      X <- model.matrix(fit)
      eta <- drop(X %*% con$beta)
      w <- fit$prior.weights * fit$family$mu.eta(eta)^2 / fit$family$variance(fit$family$linkinv(eta))
      Finv <- solve(crossprod(X * sqrt(w))) * (if (is.null(fit$dispersion)) 1 else con$phi)
      expect_equal(unname(U[-j] / sqrt(diag(solve(Finv))[-j])), rep(0, length(U) - 1),
                   tolerance = 1e-6)
      expect_equal(unname(U[j]^2 * Finv[j, j]), qchisq(0.9, 1), tolerance = 1e-5)
    }
  }
})

test_that("an adjusted-score end the statistic never reaches is infinite, with a message", {
  # maximum likelihood's score statistic of a group of zero counts falls to
  # 0 as its log rate falls: no finite lower end
  d <- data.frame(g = factor(rep(c("a", "b"), c(6, 4))), y = c(2, 0, 3, 1, 4, 2, 0, 0, 0, 0))
  fit <- suppressWarnings(glm(y ~ g, poisson, d, method = "biasReducedFit", type = "ML"))
  # above the estimate, which is itself far out, the fits fail: no end there
  expect_warning(
    expect_message(ci <- confint(fit, "gb", method = "score"),
                   "score statistic of gb stays below .* lower end is -Inf"),
    "constrained fits of gb fail beyond .* upper end is NA")
  expect_identical(ci[1, 1], -Inf)
  expect_true(is.na(ci[1, 2]))
  # median bias reduction keeps both ends finite
  med <- update(fit, type = "median")
  expect_true(all(is.finite(confint(med))))
})

test_that("penalised likelihood-ratio tests are two optim() maximisations apart; drop1 gives them term by term", {
  d <- separatedGroups()
  for (fam in c("binomial", "poisson")) {
    f1 <- if (fam == "binomial") yb ~ g + x else yp ~ g + x
    fit1 <- glm(f1, family = fam, data = d, method = "biasReducedFit")
    fit0 <- update(fit1, . ~ . - g)
    X <- model.matrix(fit1)
    y <- fit1$y
    m <- fit1$prior.weights
    top <- penalisedLogLik(coef(fit1), X, y, m, fam)
    # the smaller model inside the larger model's penalty: g's columns at 0
    inner <- function(th) -penalisedLogLik(c(th[1], 0, 0, th[2]), X, y, m, fam)
    low <- -optim(coef(fit0), inner, method = "BFGS", control = list(reltol = 1e-15))$value
    plr <- 2 * (top - low)
    tab <- anova(fit0, fit1)
    expect_equal(tab$PLR[2], plr, tolerance = 1e-6)
    expect_equal(tab$Df[2], 2)
    expect_equal(tab[["Pr(>Chi)"]][2], pchisq(plr, 2, lower.tail = FALSE), tolerance = 1e-6)
    # the order the fits are given in does not matter
    expect_equal(anova(fit1, fit0)$PLR, tab$PLR)
    dt <- drop1(fit1, test = "PLR")
    expect_equal(dt["g", "PLR"], plr, tolerance = 1e-6)
    expect_equal(dt["x", "PLR"], anova(update(fit1, . ~ . - x), fit1)$PLR[2], tolerance = 1e-8)
  }
  # without a penalised likelihood, the adjusted score statistic
  fit1 <- glm(yb ~ g + x, binomial, d, method = "biasReducedFit", type = "median")
  tab <- anova(update(fit1, . ~ . - x), fit1)
  ci <- confint(fit1, "x", level = 1 - tab[["Pr(>Chi)"]][2])
  expect_equal(ci[1, 1], 0, tolerance = 1e-6)
  # one fit: the sequential table, as for any glm
  expect_s3_class(anova(fit1), "anova")
  expect_error(anova(fit1, update(fit1, . ~ g + I(x^2))), "not nested")
  # the same coefficient names, but another offset
  pz <- glm(yp ~ x, poisson, d, method = "biasReducedFit")
  expect_error(anova(update(pz, . ~ . + offset(x / 10)), update(pz, . ~ . + g)), "offset")
  # an aliased column takes over a dropped term: no test of it
  d$x2 <- 2 * d$x
  al <- glm(yb ~ x + x2 + g, binomial, d, method = "biasReducedFit")
  dt <- drop1(al, test = "PLR")
  expect_true(all(is.na(dt[c("x", "x2"), "PLR"])))
  expect_false(is.na(dt["g", "PLR"]))
  # numbers count coef(fit), aliased ones included, as confint.default() does
  expect_equal(rownames(confint(al, parm = 4)), "gb")
  expect_error(confint(al, parm = 3), "aliased coefficient 'x2'")
  expect_error(anova(fit1, update(fit1, type = "mean", . ~ g)), "same type")
})

test_that("a profile with two peaks is followed along the higher, where fits from far off fail", {
  # the constrained penalised likelihood of the intercept has a second, lower
  # peak; a first trial far out does not converge
  sep <- data.frame(x = 1:10, y = as.numeric(1:10 > 5),
                    x2 = c(0.3, -1, 2, 0.5, 1, -0.2, 0.1, 0.7, -0.4, 1.5))
  fit <- glm(y ~ x2 + x, binomial, sep, method = "biasReducedFit", type = "jeffreys")
  ci <- confint(fit)
  expect_true(all(is.finite(ci)))
  for (j in 1:3)
    expect_equal(unname(ci[j, ]), profileEnds(fit, j), tolerance = 1e-5, info = j)
})

test_that("profile() traces what confint() reads and plot() draws; settings are checked", {
  sep <- data.frame(x = 1:10, y = as.numeric(1:10 > 5))
  fit <- glm(y ~ x, family = binomial, data = sep, method = "biasReducedFit")
  pr <- profile(fit, alpha = 0.01)
  expect_s3_class(pr, "profile.glm")
  expect_named(pr, c("(Intercept)", "x"))
  z <- pr$x$z
  expect_true(all(diff(pr$x$par.vals[, "x"]) > 0) && all(diff(z) > 0))
  expect_gt(max(abs(z)), sqrt(qchisq(0.99, 1)))
  # read off the traced points by interpolation, where confint(fit) searches
  expect_equal(confint(pr), confint(fit), tolerance = 1e-2)
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(pr))

  corr <- suppressWarnings(update(fit, type = "correction"))
  expect_equal(suppressWarnings(confint(corr)), confint.default(corr))
  expect_error(profile(corr), "explicit estimator")
  med <- update(fit, type = "median")
  expect_error(confint(med, method = "profile"), "no penalised likelihood")
  expect_error(confint(fit, "z"), "'parm'")
  expect_error(confint(fit, level = 2), "'level'")

  # a score statistic that rises and falls on the way out (the probit's
  # under separation): each end at the points' first crossing, as the
  # interval's own
  pb <- glm(y ~ x, binomial("probit"), sep, method = "biasReducedFit")
  ppb <- profile(pb)
  zx <- ppb$x$z
  expect_true(is.unsorted(zx))
  ends <- confint(ppb)
  expect_equal(ends, confint(pb), tolerance = 0.05)
  # between the last point below the quantile and the first above it
  up <- ppb$x$par.vals[, "x"]
  first <- which(zx >= sqrt(qchisq(0.95, 1)))[1]
  expect_true(ends["x", 2] > up[first - 1] && ends["x", 2] <= up[first])
})

# The statistic of coefficient j at b, in plain R: the penalised
# likelihood ratio from optim() (from the package's constrained fit, which
# optim() then maximises on its own), or the plain-R adjusted
# score statistic U_j^2 [F^-1]_jj at the constrained fit, whose other
# components of the adjusted score must vanish
statAt <- function(fit, j, b, method, type, a, start = coef(fit)) {
  rd <- Brolvane:::brRefitData(fit)
  con <- Brolvane:::brConstrainedFit(rd, j, b, start)
  X <- model.matrix(fit)
  if (method == "profile") {
    fam <- fit$family$family
    top <- penalisedLogLik(coef(fit), X, fit$y, fit$prior.weights, fam, a)
    if (is.null(con)) {
      # no constrained fit that far from the estimate: optim() along the way
      con <- list(beta = coef(fit))
      for (v in seq(coef(fit)[j], b, length.out = 40))
        con <- profileMax(v, j, X, fit$y, fit$prior.weights, fam, con$beta, a)
    }
    return(2 * (top - profileMax(b, j, X, fit$y, fit$prior.weights, fam, con$beta, a)$value))
  }
  at <- fit
  at$coefficients <- setNames(con$beta, names(coef(fit)))
  U <- adjustedScore(at, type, a)
  eta <- drop(X %*% con$beta)
  w <- fit$prior.weights * fit$family$mu.eta(eta)^2 /
       fit$family$variance(fit$family$linkinv(eta))
  Finv <- solve(crossprod(X * sqrt(w)))
  expect_equal(unname(U[-j] / sqrt(diag(solve(Finv))[-j])), rep(0, length(U) - 1),
               tolerance = 1e-7)
  structure(U[[j]]^2 * Finv[j, j], beta = con$beta)
}

test_that("each end of the joint iteration is within 1e-6 of where the plain-R statistic crosses the quantile", {
  d <- separatedGroups()
  # complete separation by x: the profiles of the intercept and z are flat
  # far out on one side, where F is no guide to the steps
  set.seed(3)
  sep <- data.frame(x = rnorm(60), z = runif(60))
  sep$s <- as.numeric(sep$x > 0.3)
  cases <- list(
    list(f = s ~ x + z, family = binomial(), type = "mean", a = 1 / 2, method = "profile",
         data = sep),
    list(f = yb ~ g + x, family = binomial(), type = "mean", a = 1 / 2, method = "profile"),
    list(f = yp ~ g + x, family = poisson(), type = "mean", a = 1 / 2, method = "profile"),
    list(f = yb ~ g + x, family = binomial(), type = "jeffreys", a = 1 / 3, method = "profile"),
    list(f = yb ~ x, family = binomial(), type = "ML", a = 0, method = "profile"),
    list(f = yb ~ g + x, family = binomial(), type = "median", a = 1 / 2, method = "score"),
    list(f = yb ~ g + x, family = binomial("probit"), type = "mean", a = 1 / 2, method = "score"),
    list(f = yp ~ g + x, family = poisson(), type = "mean", a = 1 / 2, method = "score"))
  for (cs in cases) {
    info <- paste(cs$family$family, cs$family$link, cs$type, cs$method)
    fit <- glm(cs$f, cs$family, if (is.null(cs$data)) d else cs$data, method = "biasReducedFit",
               type = cs$type, a = if (cs$type == "jeffreys") cs$a else 1 / 2)
    rd <- Brolvane:::brRefitData(fit)
    jd <- Brolvane:::brJointData(rd)
    e0 <- Brolvane:::brJointStart(rd, jd)
    q2 <- qchisq(0.95, 1)
    ci <- confint(fit, method = cs$method)
    for (j in c(1L, length(coef(fit)))) {
      ends <- Brolvane:::brJointEnds(rd, jd, e0, j, sqrt(q2), cs$method,
                                     if (cs$method == "profile") e0$lstar)
      # found by the joint iteration, not by the walk, and confint()'s to
      # within an end's accuracy (its starts learn from the ends before)
      expect_false(any(vapply(ends, is.null, NA)), info = info)
      expect_equal(unname(ci[j, ]), unname(unlist(ends)), tolerance = 1e-6, info = info)
      for (side in 1:2) {
        s <- c(-1, 1)[side]
        b <- ends[[side]]
        # the plain-R statistic is below the quantile 1e-6 inwards and above it outwards
        inner <- statAt(fit, j, b - s * 1e-6, cs$method, cs$type, cs$a)
        outer <- statAt(fit, j, b + s * 1e-6, cs$method, cs$type, cs$a)
        expect_lt(inner, q2, label = paste(info, j, side, "inner"))
        expect_gt(outer, q2, label = paste(info, j, side, "outer"))
      }
    }
  }
})

test_that("a score end is the statistic's first crossing of the quantile, where steps along the profile overshoot a rise", {
  # twelve probit responses: going down from the estimate of X2, the
  # statistic rises past the quantile and on, where the walk's secant
  # steps from the Wald end land beyond the first crossing
  d <- data.frame(X1 = c(-0.56, 0.19, -0.93, -1.05, -2.06, -1.71, -0.17, 1.09, -2.12, -0.59,
                         -1.99, -0.28),
                  X2 = c(-1.42, 0.87, 0.43, 0.04, -2.03, -0.56, -0.88, -1.02, 0.03, -0.42, 1.09,
                         -0.54),
                  X3 = c(-0.09, 0.9, 0.6, 1.67, 0.24, -0.12, 0, -2.51, -0.91, 1.83, 0.26, -1.03),
                  y = c(1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1))
  fit <- glm(y ~ ., binomial("probit"), d, method = "biasReducedFit", type = "jeffreys")
  q2 <- qchisq(0.95, 1)
  b <- confint(fit, "X2", method = "score")[1, 1]
  # the plain-R statistic along the profile, each fit from the one before
  start <- coef(fit)
  for (v in seq(coef(fit)[["X2"]], b, length.out = 30)[-1]) {
    st <- statAt(fit, 3L, v + 1e-6, "score", "jeffreys", 1 / 2, start)
    expect_lt(st, q2, label = sprintf("the statistic at %.6f", v + 1e-6))
    start <- attr(st, "beta")
  }
  expect_gt(statAt(fit, 3L, b - 1e-6, "score", "jeffreys", 1 / 2, start), q2)
})

# l* = l + a log|F| in plain R for the families with a dispersion, F the
# information of the coefficients (X'WX / phi) and of the dispersion:
# n / (2 phi^2) for the gaussian and inverse Gaussian families,
# n (psi'(1 / phi) / phi^4 - 1 / phi^3) for Gamma (unit prior weights)
dispersedLogLik <- function(beta, phi, X, y, family, a) {
  eta <- drop(X %*% beta)
  mu <- family$linkinv(eta)
  n <- length(y)
  l <- switch(family$family,
    gaussian = sum(dnorm(y, mu, sqrt(phi), log = TRUE)),
    Gamma = sum(dgamma(y, shape = 1 / phi, scale = mu * phi, log = TRUE)),
    inverse.gaussian = -sum(log(2 * pi * phi * y^3) + (y - mu)^2 / (phi * y * mu^2)) / 2)
  if (a == 0)
    return(l)
  w <- family$mu.eta(eta)^2 / family$variance(mu)
  Fphi <- switch(family$family, Gamma = n * (trigamma(1 / phi) / phi^4 - 1 / phi^3),
                 n / (2 * phi^2))
  l + a * (as.numeric(determinant(crossprod(X * sqrt(w)) / phi)$modulus) + log(Fphi))
}

dispersedData <- function() {
  set.seed(5)
  d <- data.frame(x = round(rnorm(25), 2), z = round(runif(25), 2))
  d$yn <- 1 + 0.5 * d$x - d$z + rnorm(25, sd = 0.7)
  d$yg <- rgamma(25, shape = 3, scale = exp(0.3 + 0.4 * d$x) / 3)
  d$yi <- 1 / sqrt(1.5 + 0.4 * d$x + rnorm(25, sd = 0.1))
  d
}

test_that("with a dispersion, each end of the joint iteration is within 1e-6 of where the plain-R profile crosses the quantile", {
  d <- dispersedData()
  cases <- list(
    list(f = yn ~ x + z, family = gaussian(), type = "jeffreys", a = 1 / 2),
    list(f = yg ~ x + z, family = Gamma("log"), type = "ML", a = 0),
    list(f = yg ~ x, family = Gamma("log"), type = "jeffreys", a = 1 / 2),
    list(f = yi ~ x + z, family = inverse.gaussian(), type = "jeffreys", a = 1 / 2))
  q2 <- qchisq(0.95, 1)
  for (cs in cases) {
    info <- paste(cs$family$family, cs$type)
    fit <- glm(cs$f, cs$family, d, method = "biasReducedFit", type = cs$type)
    X <- model.matrix(fit)
    top <- dispersedLogLik(coef(fit), fit$dispersion, X, fit$y, cs$family, cs$a)
    expect_equal(fit$penalised.loglik, top, tolerance = 1e-8, info = info)
    rd <- Brolvane:::brRefitData(fit)
    jd <- Brolvane:::brJointData(rd)
    e0 <- Brolvane:::brJointStart(rd, jd)
    # the estimate's penalised likelihood, the dispersion profiled out
    expect_equal(e0$lstar, top, tolerance = 1e-8, info = info)
    ci <- confint(fit)
    # the plain-R profile at b: optim() over the other coefficients and
    # log phi, from the package's constrained fit
    stat <- function(j, b) {
      con <- Brolvane:::brConstrainedFit(rd, j, b, coef(fit))
      o <- optim(c(con$beta[-j], log(con$phi)), function(th) {
        beta <- numeric(ncol(X))
        beta[j] <- b
        beta[-j] <- th[-length(th)]
        -dispersedLogLik(beta, exp(th[length(th)]), X, fit$y, cs$family, cs$a)
      }, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
      2 * (top + o$value)
    }
    for (j in seq_along(coef(fit))) {
      ends <- Brolvane:::brJointEnds(rd, jd, e0, j, sqrt(q2), "profile", e0$lstar)
      expect_false(any(vapply(ends, is.null, NA)), info = info)
      expect_equal(unname(ci[j, ]), unname(unlist(ends)), tolerance = 1e-6, info = info)
      for (side in 1:2) {
        s <- c(-1, 1)[side]
        b <- ends[[side]]
        expect_lt(stat(j, b - s * 1e-6), q2, label = paste(info, j, side, "inner"))
        expect_gt(stat(j, b + s * 1e-6), q2, label = paste(info, j, side, "outer"))
      }
    }
  }
})

test_that("profile() points lie on the plain-R profile, at their signed roots; the penalised likelihood's, and the score statistic's without a dispersion, found by the joint iteration", {
  d <- separatedGroups()
  dd <- dispersedData()
  cases <- list(
    list(f = yb ~ g + x, family = binomial(), type = "mean", method = "profile", data = d),
    list(f = yp ~ g + x, family = poisson(), type = "mean", method = "profile", data = d),
    list(f = yb ~ g + x, family = binomial(), type = "median", method = "score", data = d),
    list(f = yg ~ x + z, family = Gamma("log"), type = "jeffreys", method = "profile", data = dd),
    list(f = yn ~ x + z, family = gaussian(), type = "mean", method = "score", data = dd))
  for (cs in cases) {
    info <- paste(cs$family$family, cs$type, cs$method)
    fit <- glm(cs$f, cs$family, cs$data, method = "biasReducedFit", type = cs$type)
    pr <- profile(fit, which = c(1L, length(coef(fit))), method = cs$method)
    expect_identical(attr(pr, "method"), cs$method)
    rd <- Brolvane:::brRefitData(fit)
    jd <- Brolvane:::brJointData(rd)
    e0 <- Brolvane:::brJointStart(rd, jd)
    X <- model.matrix(fit)
    disp <- !is.null(fit$dispersion)
    top <- if (disp) dispersedLogLik(coef(fit), fit$dispersion, X, fit$y, cs$family, 1 / 2)
           else penalisedLogLik(coef(fit), X, fit$y, fit$prior.weights, cs$family$family)
    zmax <- sqrt(qchisq(0.99, 1))
    for (p in names(pr)) {
      j <- match(p, names(coef(fit)))
      tr <- pr[[p]]
      b <- tr$par.vals[, p]
      expect_true(all(diff(b) > 0) && all(diff(tr$z) > 0), info = info)
      expect_true(min(tr$z) < -zmax && max(tr$z) > zmax, info = info)
      # each side settled by the joint iteration at every one of its signed
      # roots; the points to 1e-5 of a standard error in the others
      for (s in if (cs$method == "profile" || !disp) c(-1, 1)) {
        pts <- Brolvane:::brJointTrace(rd, jd, e0, j, s, Brolvane:::brTraceTargets(zmax / 5, zmax, 10),
                                       cs$method, e0$lstar)
        expect_length(pts, sum(sign(tr$z) == s) + 1L)
      }
      for (k in which(tr$z != 0)) {
        at <- unclass(tr$par.vals)[k, ]
        if (cs$method == "score") {
          st <- statAt(fit, j, b[k], "score", cs$type, 1 / 2, at)
          if (disp) {
            # statAt() leaves out the dispersion: the plain-R adjusted score
            # at the package's constrained fit, with F^-1 = phi (X'X)^-1
            con <- Brolvane:::brConstrainedFit(rd, j, b[k], at)
            f2 <- fit
            f2$coefficients <- setNames(con$beta, names(coef(fit)))
            f2$dispersion <- con$phi
            st <- adjustedScore(f2, cs$type)[[j]]^2 * con$phi * solve(crossprod(X))[j, j]
            expect_equal(con$beta, unname(at), tolerance = 1e-4, info = info)
          } else {
            expect_equal(unname(attr(st, "beta")), unname(at), tolerance = 1e-4, info = info)
          }
          expect_equal(as.numeric(st), tr$z[k]^2, tolerance = 1e-5, info = paste(info, p, k))
        } else if (disp) {
          o <- optim(c(at[-j], log(fit$dispersion)), function(th) {
            beta <- at
            beta[-j] <- th[-length(th)]
            -dispersedLogLik(beta, exp(th[length(th)]), X, fit$y, cs$family, 1 / 2)
          }, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
          expect_equal(unname(o$par[-length(o$par)]), unname(at[-j]), tolerance = 1e-4, info = info)
          expect_equal(2 * (top + o$value), tr$z[k]^2, tolerance = 1e-5, info = paste(info, p, k))
        } else {
          o <- profileMax(b[k], j, X, fit$y, fit$prior.weights, cs$family$family, at)
          expect_equal(unname(o$beta), unname(at), tolerance = 1e-4, info = info)
          expect_equal(2 * (top - o$value), tr$z[k]^2, tolerance = 1e-5, info = paste(info, p, k))
        }
      }
    }
    # read off by interpolation, where confint(fit) solves for the ends
    expect_equal(confint(pr), confint(fit, names(pr), method = cs$method), tolerance = 1e-3,
                 info = info)
  }
})

test_that("where the joint iteration stops settling, profile() walks on by constrained fits, on the plain-R profile", {
  # complete separation by x: the profiles flatten out far on one side; and
  # a constrained penalised likelihood with two peaks
  set.seed(3)
  s2 <- data.frame(x = rnorm(60), z = runif(60))
  s2$s <- as.numeric(s2$x > 0.3)
  sep <- data.frame(x = 1:10, y = as.numeric(1:10 > 5),
                    x2 = c(0.3, -1, 2, 0.5, 1, -0.2, 0.1, 0.7, -0.4, 1.5))
  cases <- list(list(f = s ~ x + z, data = s2, type = "mean"),
                list(f = y ~ x2 + x, data = sep, type = "jeffreys"))
  zmax <- sqrt(qchisq(0.99, 1))
  for (cs in cases) {
    fit <- glm(cs$f, binomial, cs$data, method = "biasReducedFit", type = cs$type)
    pr <- profile(fit)
    rd <- Brolvane:::brRefitData(fit)
    jd <- Brolvane:::brJointData(rd)
    e0 <- Brolvane:::brJointStart(rd, jd)
    X <- model.matrix(fit)
    top <- penalisedLogLik(coef(fit), X, fit$y, fit$prior.weights, "binomial")
    walked <- 0
    for (j in seq_along(coef(fit))) {
      p <- names(coef(fit))[j]
      tr <- pr[[p]]
      pv <- unclass(tr$par.vals)
      expect_true(all(diff(pv[, p]) > 0) && all(diff(tr$z) > 0), info = p)
      expect_true(min(tr$z) < -zmax && max(tr$z) > zmax, info = p)
      for (s in c(-1, 1)) {
        pts <- Brolvane:::brJointTrace(rd, jd, e0, j, s, Brolvane:::brTraceTargets(zmax / 5, zmax, 10),
                                       "profile", e0$lstar)
        walked <- walked + (length(pts) - 1L < sum(sign(tr$z) == s))
      }
      for (k in which(tr$z != 0)) {
        o <- profileMax(pv[k, p], j, X, fit$y, fit$prior.weights, "binomial", pv[k, ])
        expect_equal(2 * (top - o$value), tr$z[k]^2, tolerance = 1e-5, info = paste(p, k))
      }
    }
    expect_gt(walked, 0)
    expect_equal(confint(pr), confint(fit), tolerance = 1e-2)
  }
})

test_that("an end is the profile's, not a saddle of the constrained likelihood between two peaks", {
  # at the upper end of x, the penalised likelihood over the others has two
  # peaks and a saddle between them, where their score vanishes too
  sep <- data.frame(x = 1:10, y = as.numeric(1:10 > 5), z = c(0, 1, 0, 1, 1, 0, 1, 0, 1, 1))
  f <- glm(y ~ x + z, family = binomial, data = sep, method = "biasReducedFit", type = "mean")
  expect_equal(c(confint(f, "x")), profileEnds(f, 2L), tolerance = 1e-6)
  expect_equal(unname(confint(profile(f, "x"))["x", ]), profileEnds(f, 2L), tolerance = 1e-2)
})

probitData <- function()
  data.frame(x = c(-0.5, -1.3, -1.7, -0.3, -0.4, 1.2, -0.8, -0.4, -0.8, 0.6, -1, 0.7, 1.5, -2.2, 0.5,
                   0.3, 1.1, 1, -1.4, 0.1),
             z = c(1, 0, 1, 0, 1, 0, 0, 1, 1, 0, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1),
             y = c(0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0))

test_that("constrained fits far out in the tails reach the ends of the probit profile", {
  # both ends lie where the fitted probabilities are within 1e-10 of 0 or 1;
  # the constrained fits there once stalled on a rejected accelerated step
  d <- probitData()
  f <- glm(y ~ x + z, family = binomial("probit"), data = d, method = "biasReducedFit",
           type = "jeffreys")
  ci <- confint(f, "z", level = 0.999)
  X <- model.matrix(f)
  # l + log|X'WX| / 2 with the probit's tails on the log scale
  lstar <- function(beta) {
    eta <- drop(X %*% beta)
    lp <- pnorm(eta, log.p = TRUE)
    lq <- pnorm(eta, lower.tail = FALSE, log.p = TRUE)
    w <- exp(2 * dnorm(eta, log = TRUE) - lp - lq)
    v <- sum(ifelse(d$y == 1, lp, lq)) + as.numeric(determinant(crossprod(X * sqrt(w)))$modulus) / 2
    if (is.finite(v)) v else -1e10
  }
  expect_true(all(is.finite(ci)))
  top <- lstar(coef(f))
  # the highest peak over the others at each end, from several starts
  starts <- list(c(-6, 5), c(-17, 33), c(4, 14), c(0, 2))
  for (side in 1:2) {
    best <- max(vapply(starts, function(st) {
      g <- function(th) -lstar(c(th, ci[side]))
      o <- optim(st, g, method = "Nelder-Mead", control = list(reltol = 1e-14, maxit = 5000))
      -optim(o$par, g, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))$value
    }, 0))
    expect_equal(2 * (top - best), qchisq(0.999, 1), tolerance = 1e-5, info = side)
  }
})

test_that("constrained fits that fail before the end leave it NA, with a warning", {
  d <- probitData()
  f <- glm(y ~ x + z, family = binomial("probit"), data = d, method = "biasReducedFit",
           type = "jeffreys")
  # fits of z beyond 5 fail, as fits that leave the family's range do
  ns <- asNamespace("Brolvane")
  fit <- get("brConstrainedFit", ns)
  unlockBinding("brConstrainedFit", ns)
  assign("brConstrainedFit", function(rd, fixed, values, start)
    if (identical(fixed, 3L) && values > 5) NULL else fit(rd, fixed, values, start), envir = ns)
  on.exit({
    assign("brConstrainedFit", fit, envir = ns)
    lockBinding("brConstrainedFit", ns)
  })
  expect_warning(ci <- confint(f, "z", level = 0.999), "its upper end is NA")
  expect_true(is.na(ci[2]))
  expect_true(is.finite(ci[1]))
})

test_that("a constrained fit whose accelerated step fails takes the plain step, natively and in R", {
  # with the interaction fixed at -2.4 the accelerated step kept failing, and
  # thirty halvings of it left the fit where it was until maxit
  d <- data.frame(x1 = seq(0.1, 4.5, by = 0.4), x3 = c(1, 2, 1, 3, 2, 1, 3, 2, 1, 2, 3, 3),
                  y = c(0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1))
  fit <- glm(y ~ x1 * x3, family = binomial, data = d, method = "biasReducedFit")
  X <- model.matrix(fit)
  g <- function(th) -penalisedLogLik(c(th, -2.4), X, d$y, 1, "binomial")
  ref <- optim(coef(fit)[1:3], g, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))$par
  rd <- Brolvane:::brRefitData(fit)
  start <- rd$beta
  start[4] <- -2.4
  for (trace in c(FALSE, TRUE)) {
    rd$control$trace <- trace
    con <- capture.output(got <- Brolvane:::brConstrainedFit(rd, 4L, -2.4, start))
    expect_false(is.null(got), info = trace)
    expect_equal(unname(got$beta[1:3]), unname(ref), tolerance = 1e-6, info = trace)
    expect_lt(got$iter, 60)
  }
})

# the logistic profile statistic of coefficient j at b in plain R, with
# the highest of the peaks that optim() finds over the others from the
# estimate and from 20 random starts (the constrained penalised likelihood
# can have several)
peakStat <- function(fit, j, b) {
  X <- model.matrix(fit)
  g <- function(th) {
    beta <- numeric(ncol(X))
    beta[j] <- b
    beta[-j] <- th
    v <- penalisedLogLik(beta, X, fit$y, 1, "binomial")
    if (is.finite(v)) -v else 1e10
  }
  set.seed(5)
  starts <- c(list(coef(fit)), replicate(20, coef(fit) + rnorm(ncol(X), sd = 8), simplify = FALSE))
  best <- min(vapply(starts, function(st) {
    o <- optim(st[-j], g, method = "Nelder-Mead", control = list(reltol = 1e-14, maxit = 5000))
    optim(o$par, g, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))$value
  }, 0))
  2 * (penalisedLogLik(coef(fit), X, fit$y, 1, "binomial") + best)
}

test_that("an end is the highest peak's, where the constrained likelihood has several", {
  # along these profiles the penalised likelihood over the others has two
  # or more peaks whose order changes: followed from the estimate, an end
  # once lay on a lower peak, short of the profile's own
  d <- data.frame(x1 = seq(0.1, 4.5, by = 0.4), x3 = c(1, 2, 1, 3, 2, 1, 3, 2, 1, 2, 3, 3),
                  y = c(0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1))
  for (cs in list(list(f = y ~ x1 + x3, j = 2L, side = 2L), list(f = y ~ x1 * x3, j = 4L, side = 1L))) {
    fit <- glm(cs$f, family = binomial, data = d, method = "biasReducedFit")
    expect_equal(peakStat(fit, cs$j, confint(fit)[cs$j, cs$side]), qchisq(0.95, 1),
                 tolerance = 1e-5, info = deparse(cs$f))
  }

  # four covariates on ten rows: ends found by following one peak, checked
  # from the other coefficients' ends as they stand after their own checks,
  # whichever coefficients are asked for
  d <- data.frame(X1 = c(1.3, -0.8, 1.9, 1, 0.2, -0.4, -0.5, -0.1, -0.2, 2.4),
                  X2 = c(-0.4, -0.1, 0.1, -0.7, 0.6, -0.6, 0.4, 0, -0.4, -0.9),
                  X3 = c(-0.7, 0.4, -0.3, 2.7, 1.4, 0.2, 2.2, -0.2, 0.3, 0.1),
                  X4 = c(0, -0.4, 1, -0.8, 1.4, 0.7, 1.5, -1.3, -0.6, 0.2),
                  y = c(1, 0, 1, 1, 1, 0, 0, 0, 1, 1))
  fit <- glm(y ~ ., binomial, d, method = "biasReducedFit")
  ci <- confint(fit)
  expect_identical(confint(fit, "X1"), ci["X1", , drop = FALSE])
  expect_equal(peakStat(fit, 2L, ci["X1", 2]), qchisq(0.95, 1), tolerance = 1e-5)
  expect_equal(peakStat(fit, 4L, confint(fit, "X3", level = 0.99)[1, 2]), qchisq(0.99, 1),
               tolerance = 1e-5)
})

test_that("the native joint iteration evaluates, steps and checks peaks as R's iteration does", {
  d <- separatedGroups()
  # at the upper end of x the constrained likelihood has a saddle, which
  # neither engine takes for an end
  sep <- data.frame(x = 1:10, y = as.numeric(1:10 > 5), z = c(0, 1, 0, 1, 1, 0, 1, 0, 1, 1))
  set.seed(1)
  pz <- data.frame(x = rnorm(40), g = factor(rep(1:4, each = 10)), m = sample(1:5, 40, TRUE))
  pz$yb <- rbinom(40, 1, plogis(0.3 + pz$x))
  pz$yp <- rpois(40, exp(0.2 + 0.5 * pz$x))
  pz$yp[pz$g == "1"] <- 0
  cases <- list(
    list(f = yb ~ g + x, family = binomial(), type = "mean", method = "profile", data = d),
    list(f = yp ~ g + x, family = poisson(), type = "mean", method = "profile", data = d),
    list(f = yb ~ g + x, family = binomial(), type = "jeffreys", method = "profile", data = d),
    list(f = yp ~ x, family = poisson("sqrt"), type = "ML", method = "profile", data = d),
    # an infinite estimate: F so nearly singular along the weakest direction
    # that v'F v, formed from F itself, rounded below zero at x's upper end
    # (the coefficients that run off to infinity are not compared along
    # the traces: the likelihood is flat in them)
    list(f = yp ~ g + x, family = poisson(), type = "ML", method = "profile", data = pz,
         flat = TRUE),
    list(f = yb ~ g + x, family = binomial("cloglog"), type = "median", method = "score", data = d),
    list(f = yb ~ g + x, family = binomial("probit"), type = "mixed", method = "score", data = d),
    list(f = yp ~ g + x, family = poisson(), type = "mean", method = "score", data = d),
    list(f = y ~ x + z, family = binomial(), type = "mean", method = "profile", data = sep))
  ns <- asNamespace("Brolvane")
  q <- sqrt(qchisq(0.95, 1))
  zmax <- sqrt(qchisq(0.99, 1))
  for (cs in cases) {
    info <- paste(cs$family$family, cs$family$link, cs$type, cs$method)
    # the ML fit's rates of the separated group are 0, with glm()'s warning
    fit <- withCallingHandlers(
      glm(cs$f, cs$family, cs$data, method = "biasReducedFit", type = cs$type,
          a = if (cs$type == "jeffreys") 1 / 3 else 1 / 2),
      warning = function(w) if (grepl("numerically 0", conditionMessage(w)))
        invokeRestart("muffleWarning"))
    rd <- ns$brRefitData(fit)
    jd <- ns$brJointData(rd)
    expect_true(jd$native, info = info)
    # R's iteration, each point from the native family step's two calls
    jr <- jd
    jr$native <- FALSE
    e0 <- ns$brJointStart(rd, jd)
    er <- ns$brJointStart(rd, jr)
    for (nm in c("eta", "d", "R", "lstar", "C", "dw"))
      expect_equal(unname(e0[[nm]]), unname(er[[nm]]), tolerance = 1e-10, info = paste(info, nm))
    b <- rd$beta + sqrt(diag(e0$C)) * rep_len(c(0.5, -0.3), length(rd$beta))
    expect_equal(ns$brJointEval(rd, jd, b)[c("eta", "d", "R", "lstar")],
                 ns$brJointEval(rd, jr, b)[c("eta", "d", "R", "lstar")], tolerance = 1e-10,
                 info = info)
    lstar0 <- if (cs$method == "profile") e0$lstar
    got <- .Call(ns$.native$brJointEnds, jd, e0$C, e0$dw, seq_along(rd$beta), q,
                 cs$method == "profile", lstar0, rd$beta, 1)
    # as confint() calls it: the estimate evaluated in the same call
    own <- .Call(ns$.native$brJointEnds, jd, NULL, NULL, seq_along(rd$beta), q,
                 cs$method == "profile", NULL, rd$beta, 1)
    expect_equal(own, got, tolerance = 1e-12, info = info)
    stretch <- 1
    for (j in seq_along(rd$beta)) {
      ends <- ns$brJointEnds(rd, jr, er, j, q, cs$method, lstar0, stretch)
      stretch <- attr(ends, "stretch")
      expect_equal(got$ends[j, ], vapply(ends, function(v) if (is.null(v)) NA_real_ else v, 0),
                   tolerance = 1e-9, info = paste(info, j))
      # each end's coefficients and distance from its path, which decide
      # whether confint() checks the ends for a higher peak (where the
      # others are determined: not along a flat likelihood)
      for (side in if (!isTRUE(cs$flat)) which(!vapply(ends, is.null, NA))) {
        expect_equal(got$betas[, j + (side - 1L) * length(rd$beta)],
                     unname(attr(ends[[side]], "beta")), tolerance = 1e-9, info = paste(info, j))
        expect_equal(got$off[j, side], attr(ends[[side]], "off"), tolerance = 1e-6,
                     info = paste(info, j))
      }
      for (s in c(-1, 1)) {
        targets <- ns$brTraceTargets(zmax / 5, zmax, 10)
        pts <- ns$brJointTrace(rd, jd, e0, j, s, targets, cs$method, lstar0)
        ptr <- ns$brJointTrace(rd, jr, er, j, s, targets, cs$method, lstar0)
        expect_identical(attr(pts, "settled"), attr(ptr, "settled"), info = paste(info, j, s))
        parts <- if (isTRUE(cs$flat)) c("b", "z") else c("b", "z", "beta")
        expect_equal(lapply(pts, `[`, parts), lapply(ptr, `[`, parts),
                     tolerance = 1e-9, info = paste(info, j, s))
      }
    }
    expect_equal(got$stretch, stretch, info = info)
  }
  # the saddle: one end left to the walk by both
  expect_equal(sum(is.na(got$ends)), 1L)
})

# l + a log|X'WX| of a binomial or Poisson fit of any link, in plain R from
# the family object, and its Hessian by central differences of steps h
familyLogLik <- function(beta, X, y, m, family, a) {
  eta <- drop(X %*% beta)
  mu <- family$linkinv(eta)
  w <- m * family$mu.eta(eta)^2 / family$variance(mu)
  -sum(family$dev.resids(y, mu, m)) / 2 + a * as.numeric(determinant(crossprod(X * sqrt(w)))$modulus)
}
differenceHessian <- function(f, x, h) {
  p <- length(x)
  H <- matrix(0, p, p)
  for (i in seq_len(p)) for (k in seq_len(p)) {
    ei <- replace(numeric(p), i, h[i])
    ek <- replace(numeric(p), k, h[k])
    H[i, k] <- (f(x + ei + ek) - f(x + ei - ek) - f(x - ei + ek) + f(x - ei - ek)) / (4 * h[i] * h[k])
  }
  (H + t(H)) / 2
}

test_that("the native penalised likelihood's deviance is dev.resids()', also where the link clamps the means, for proportions and far out", {
  set.seed(3)
  n <- 40
  x <- seq(-1, 1, length.out = n)
  m <- sample(1:5, n, TRUE)
  # b: points with eta on both sides of 0, and beyond where the means are
  # clamped (|eta| > 30 for the logit, exp(eta) below the machine epsilon
  # for the log link)
  cases <- list(
    list(family = binomial(), y = rbinom(n, 1, plogis(x)), m = rep(1, n),
         b = list(c(0.2, 0.5), c(1, 40), c(-2, 25), c(30, 5))),
    list(family = binomial(), y = rbinom(n, m, plogis(x)) / m, m = m,
         b = list(c(0.2, 0.5), c(1, 40), c(-3, 20))),
    list(family = poisson(), y = rpois(n, exp(x)), m = rep(1, n),
         b = list(c(0.2, 0.5), c(-20, 30), c(-40, 2))))
  ns <- asNamespace("Brolvane")
  for (cs in cases) {
    fit <- glm(y ~ x, cs$family, data.frame(x = x, y = cs$y), weights = cs$m,
               method = "biasReducedFit")
    jd <- ns$brJointData(ns$brRefitData(fit))
    expect_equal(nrow(jd$x), n)
    for (b in cs$b) {
      info <- paste(cs$family$family, toString(b))
      e <- .Call(ns$.native$brJointPoint, jd, b, FALSE)
      mu <- cs$family$linkinv(drop(cbind(1, x) %*% b))
      dev <- sum(cs$family$dev.resids(cs$y, mu, cs$m))
      logdet <- 2 * sum(log(abs(diag(e$R))))
      expect_equal(e$lstar - jd$pen * logdet, -dev / 2, tolerance = 1e-12, info = info)
    }
  }
})

test_that("a peak shown by the bounds on the Hessian is one in plain R; the curvature check, on its own, is R's", {
  d <- separatedGroups()
  set.seed(1)
  pz <- data.frame(x = rnorm(40), g = factor(rep(1:4, each = 10)))
  pz$yb <- rbinom(40, 1, plogis(0.3 + pz$x))
  pz$yp <- rpois(40, exp(0.2 + 0.5 * pz$x))
  pz$yp[pz$g == "1"] <- 0
  sep <- data.frame(x = 1:10, y = as.numeric(1:10 > 5), z = c(0, 1, 0, 1, 1, 0, 1, 0, 1, 1))
  # all: whether the bounds must show every end a peak
  cases <- list(
    list(f = yb ~ g + x, family = binomial(), type = "mean", data = d, a = 1 / 2),
    list(f = yb ~ x, family = binomial(), type = "mean", data = pz, a = 1 / 2, all = TRUE),
    list(f = yp ~ g + x, family = poisson(), type = "mean", data = d, a = 1 / 2),
    list(f = yb ~ g + x, family = binomial(), type = "jeffreys", data = d, a = 1 / 3),
    list(f = yb ~ g + x, family = binomial("probit"), type = "ML", data = pz, a = 0, all = TRUE),
    list(f = yp ~ x, family = poisson("sqrt"), type = "ML", data = d, a = 0, all = TRUE),
    # the flat likelihood of an infinite estimate, where the curvature check
    # needs v'F v as |R v|^2
    list(f = yp ~ g + x, family = poisson(), type = "ML", data = pz, a = 0, all = TRUE),
    # a saddle between two peaks at the upper end of x
    list(f = y ~ x + z, family = binomial(), type = "mean", data = sep, a = 1 / 2, saddle = 2L))
  ns <- asNamespace("Brolvane")
  q <- sqrt(qchisq(0.95, 1))
  for (cs in cases) {
    info <- paste(cs$family$family, cs$family$link, cs$type)
    fit <- suppressWarnings(glm(cs$f, cs$family, cs$data, method = "biasReducedFit",
                                type = cs$type, a = if (cs$type == "jeffreys") cs$a else 1 / 2))
    rd <- ns$brRefitData(fit)
    jd <- ns$brJointData(rd)
    jr <- jd
    jr$native <- FALSE
    e0 <- ns$brJointStart(rd, jd)
    X <- model.matrix(fit)
    shown <- 0
    for (j in seq_along(rd$beta)) for (s in c(-1, 1)) {
      path <- ns$brJointPath(jd, e0, j, "profile")
      # where the iteration settles, peak or not
      end <- .Call(ns$.native$brJointEnd, jd, j, s, q, TRUE, e0$lstar, rd$beta[[j]],
                   ns$brPathPoint(rd$beta, path, s, q)$beta, path$t[j], c(1e-8, 1e-6), FALSE)
      if (is.null(end))
        next
      lab <- paste(info, j, s)
      proof <- .Call(ns$.native$brJointPeak, jd, j, end$at, TRUE, FALSE)
      bend <- .Call(ns$.native$brJointPeak, jd, j, end$at, FALSE, TRUE)
      expect_identical(bend, ns$brOnPeak(rd, jr, j, end$at), info = lab)
      expect_identical(.Call(ns$.native$brJointPeak, jd, j, end$at, TRUE, TRUE), proof || bend,
                       info = lab)
      H <- differenceHessian(function(b) familyLogLik(b, X, fit$y, fit$prior.weights, fit$family,
                                                      cs$a), end$at, 1e-4 * sqrt(diag(e0$C)))
      top <- if (all(is.finite(H))) max(eigen(H[-j, -j], symmetric = TRUE)$values)
      if (proof) {
        shown <- shown + 1
        expect_true(bend, info = lab)
        if (!is.null(top))
          expect_lt(top, 0, label = lab)
      } else {
        expect_false(isTRUE(cs$all), info = lab)
      }
      if (identical(cs$saddle, j) && s == 1) {
        expect_false(proof || bend, info = lab)
        expect_gt(top, 0, label = lab)
      }
    }
    expect_gt(shown, 0, label = info)
  }
})

test_that("the native joint iteration refuses arguments that are not a fit's", {
  fit <- glm(yb ~ x, binomial, separatedGroups(), method = "biasReducedFit")
  ns <- asNamespace("Brolvane")
  nat <- ns$.native
  rd <- ns$brRefitData(fit)
  jd <- ns$brJointData(rd)
  e0 <- ns$brJointStart(rd, jd)
  b <- rd$beta
  forged <- function(...) modifyList(jd, list(...))
  cases <- list(
    list(quote(.Call(nat$brJointPoint, unclass(fit$qr), b, FALSE)), "'X'"),
    list(quote(.Call(nat$brJointPoint, 1, b, FALSE)), "'jd'"),
    list(quote(.Call(nat$brJointPoint, forged(y = jd$y[-1]), b, FALSE)), "'y'"),
    list(quote(.Call(nat$brJointPoint, forged(x = forgeDims(jd$x[1:2, ], c(30L, 2L))), b, FALSE)),
         "'X' has 4 elements"),
    list(quote(.Call(nat$brJointPoint, forged(codes = c(4L, 6L)), b, FALSE)), "dispersion"),
    list(quote(.Call(nat$brJointPoint, forged(scratch = .Call(nat$brFamilyScratch, 3L)), b, FALSE)),
         "'scratch'"),
    list(quote(.Call(nat$brJointPoint, forged(pen = NA_real_), b, FALSE)), "'pen'"),
    list(quote(.Call(nat$brJointPoint, jd, b[1], FALSE)), "'beta'"),
    list(quote(.Call(nat$brJointEnd, jd, 3L, 1, 1.96, TRUE, e0$lstar, b[[1]], b, 1, c(1e-8, 1e-6),
                     TRUE)), "'j'"),
    list(quote(.Call(nat$brJointEnd, jd, 1L, 0, 1.96, TRUE, e0$lstar, b[[1]], b, 1, c(1e-8, 1e-6),
                     TRUE)), "'s'"),
    list(quote(.Call(nat$brJointEnd, jd, 1L, 1, 1.96, TRUE, NULL, b[[1]], b, 1, c(1e-8, 1e-6),
                     TRUE)), "'lstar0'"),
    list(quote(.Call(nat$brJointEnd, jd, 1L, 1, 1.96, TRUE, e0$lstar, b[[1]], b, 1, 1e-8, TRUE)),
         "'acc'"),
    list(quote(.Call(nat$brJointEnds, jd, e0$C, e0$dw, 0L, 1.96, TRUE, e0$lstar, b, 1)), "'idx'"),
    list(quote(.Call(nat$brJointEnds, jd, e0$C[1, ], e0$dw, 1L, 1.96, TRUE, e0$lstar, b, 1)), "'C'"),
    list(quote(.Call(nat$brJointEnds, jd, e0$C, e0$dw[-1], 1L, 1.96, TRUE, e0$lstar, b, 1)), "'dw'"),
    # the estimate is evaluated natively only with all three of C, dw and lstar0 left out
    list(quote(.Call(nat$brJointEnds, jd, NULL, e0$dw, 1L, 1.96, TRUE, NULL, b, 1)), "'C'"),
    list(quote(.Call(nat$brJointEnds, jd, e0$C, e0$dw, 1L, 1.96, TRUE, NULL, b, 1)), "'lstar0'"),
    list(quote(.Call(nat$brJointPeak, jd, 1L, b[-1], TRUE, TRUE)), "'at'"),
    list(quote(.Call(nat$brJointPeak, jd, 1L, b, NA, TRUE)), "'proof'"))
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]])[1])
})

test_that("the refits' model matrix is model.matrix()'s, bound from the model frame where its terms are plain numeric variables", {
  set.seed(2)
  d <- data.frame(x1 = rnorm(30), x2 = as.integer(rpois(30, 3)), g = factor(sample(1:3, 30, TRUE)),
                  l = rnorm(30) > 0, off = rnorm(30), `a b` = rnorm(30), check.names = FALSE)
  d$y <- rbinom(30, 1, plogis(d$x1))
  # plain: whether it is bound from the frame
  cases <- list(list(f = y ~ x1 + x2, plain = TRUE), list(f = y ~ x2 + x1 - 1, plain = TRUE),
                list(f = y ~ log(x2 + 1) + x1 + offset(off), plain = TRUE),
                list(f = y ~ 1, plain = TRUE), list(f = y ~ x1 + g, plain = FALSE),
                list(f = y ~ x1 * x2, plain = FALSE), list(f = y ~ x1 + l, plain = FALSE),
                list(f = y ~ poly(x1, 2), plain = FALSE), list(f = y ~ I(x1^2) + x2, plain = FALSE),
                list(f = y ~ `a b` + x1, plain = FALSE),
                # an aliased column
                list(f = y ~ x1 + I(2 * x1), plain = FALSE))
  ns <- asNamespace("Brolvane")
  for (cs in cases) {
    info <- deparse(cs$f)
    fit <- glm(cs$f, binomial, d, method = "biasReducedFit")
    x <- ns$brModelMatrix(fit)
    ref <- model.matrix(fit)
    expect_true(is.double(x), info = info)
    expect_identical(dim(x), dim(ref), info = info)
    expect_identical(colnames(x), colnames(ref), info = info)
    expect_identical(c(x), as.double(ref), info = info)
    expect_identical(!is.null(ns$brPlainMatrix(fit$terms, fit$model, names(coef(fit)))), cs$plain,
                     info = info)
  }
})
