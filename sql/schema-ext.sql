-- Extension database: migration bookkeeping and device documents.
CREATE DATABASE IF NOT EXISTS procurat_ext CHARACTER SET utf8mb4;
