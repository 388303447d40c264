-- The operator's club database (as far as this service reads and the stand-in writes it).
CREATE DATABASE IF NOT EXISTS procurat_club CHARACTER SET utf8mb4;
